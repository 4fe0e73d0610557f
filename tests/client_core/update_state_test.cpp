// The update preferences and files, the update state the page sees, the
// age notice, the download progress, the offer's notes and the versions'
// order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "client_core/update/offer.hpp"
#include "client_core/update/prefs.hpp"
#include "client_core/update/progress.hpp"
#include "client_core/update/semver.hpp"
#include "client_core/update/state.hpp"
#include "common/log_capture.hpp"
#include "common/temp_env.hpp"
#include "update_support.hpp"

namespace fs = std::filesystem;
namespace update = ombrel_client_core::update;
using ombrel_test::ScopedEnv;
using ombrel_test::TempDir;
using update::Channel;
using update::Prefs;

namespace {

// Collects the command's standard output until end of file. The exit status is dropped and a
// failed popen gives an empty string, so a missing python3 shows up as a text mismatch in the
// comparison that uses it.
std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// When the build under test was made.
constexpr std::uint64_t kBuilt = 1'792'537'510;

// The clock always answers the `now` given here, so ages and stored times can be worked out
// exactly. With no `exe` the state reports its install kind as "ok", as a missing path does in the
// installability test below.
update::Config fixed_config(std::uint64_t now, std::optional<fs::path> exe = std::nullopt) {
  update::Config c;
  c.build = "v1.0.0-164-gd827dfe5";
  c.build_time = kBuilt;
  c.now = [now] { return now; };
  c.executable = [exe] { return exe; };
  return c;
}

}  // namespace

TEST(UpdateSemver, PrecedenceAsTheStandardListsIt) {
  // Strictly ascending, so the index is the expected rank: comparing i with j must give the sign
  // of i - j. Build metadata counts here, although the SemVer standard ignores it for precedence:
  // 1.0.0 < 1.0.0+a < 1.0.0+a.1 < 1.0.0+b. A new entry must go at its exact place, since equal
  // neighbours would fail.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",            "1.0.0+a",    "1.0.0+a.1",
                           "1.0.0+b",       "1.0.1",         "1.2.0",            "1.10.0",     "2.0.0"};
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    // Both directions of a pair are tried, and each version against itself, so a compare that is
    // not antisymmetric fails too.
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      const auto a = update::semver::parse(ordered[i]);
      const auto b = update::semver::parse(ordered[j]);
      ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[j];
      const int c = update::semver::compare(*a, *b);
      EXPECT_EQ(c < 0, i < j) << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ(c == 0, i == j) << ordered[i] << " vs " << ordered[j];
    }
  }
  // Two cases are easy to miss: 1.0.0-01 has a leading zero in a numeric pre-release identifier,
  // and 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds.
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "v1.0.0", " 1.0.0", "1.0.0.0", "1..0",
                          "1.0.0-a..b", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(update::semver::parse(bad)) << bad;
  }
  // Leading zeros are refused in the core numbers and in numeric pre-release identifiers, but
  // allowed in build metadata.
  EXPECT_TRUE(update::semver::parse("1.0.0+001"));
}

TEST(UpdatePrefs, ReadingTheFile) {
  struct Case {
    std::string text;
    std::optional<Prefs> prefs;  // none: refused
  };
  // The accepted forms are an object, where missing or null optional keys stay unset and unknown
  // keys are skipped, and an array that gives channel, declined and snooze time by position. The
  // array may stop early, as ["beta"] does, but a fourth element is refused. So are a repeated
  // key, text after the value, and a channel in the wrong case.
  const Case cases[] = {
      {"{}", Prefs{}},
      {R"({"channel":"beta","declined":"1.4.0","age_snoozed_at":5})", Prefs{Channel::beta, "1.4.0", 5}},
      {R"({"other":[1,{"x":2}],"channel":"dev"})", Prefs{Channel::dev, std::nullopt, std::nullopt}},
      {R"(["beta"])", Prefs{Channel::beta, std::nullopt, std::nullopt}},
      {R"(["test",null,7])", Prefs{Channel::test, std::nullopt, 7}},
      {" \t\r\n{\"declined\":null}\n ", Prefs{}},
      {R"({"channel":"Beta"})", std::nullopt},
      {R"({"age_snoozed_at":-1})", std::nullopt},
      {R"({"age_snoozed_at":1.5})", std::nullopt},
      {R"({"channel":"prod"} x)", std::nullopt},
      {R"({"channel":"prod","channel":"beta"})", std::nullopt},
      {R"(["prod",null,null,null])", std::nullopt},
      {R"("prod")", std::nullopt},
      {R"({"declined":3})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = update::parse_prefs(c.text);
    EXPECT_EQ(read.has_value(), c.prefs.has_value()) << c.text << " " << (read ? "" : read.error());
    // Both sides must hold a value before either is dereferenced; a mismatch was already reported
    // by the check above.
    if (read && c.prefs) {
      EXPECT_EQ(*read, *c.prefs) << c.text;
    }
  }
}

TEST(UpdatePrefs, LoadingWarnsOnceForAnUnreadableFileAndKeepsNothingOfIt) {
  struct Case {
    std::optional<std::string> bytes;  // none: no file
    Prefs prefs;
    bool warns;
  };
  // One bad field throws away the whole file: in the fourth case the channel "beta" is well
  // formed, yet the negative snooze time brings back the default channel as well. An absent file
  // and a file that is not UTF-8 both give the defaults without a warning.
  const Case cases[] = {
      {std::nullopt, Prefs{}, false},
      {"{}", Prefs{}, false},
      {"{\"channel\":\"beta\",\"declined\":\"\xff\"}", Prefs{}, false},  // not UTF-8: silent
      {R"({"channel":"beta","declined":"1.4.0","age_snoozed_at":-1})", Prefs{}, true},
      {R"({"channel":"test","x":1})", Prefs{Channel::test, std::nullopt, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    // The capture has to exist before load_prefs runs, or the warning would be missed. Each case
    // gets its own home, so no file is left over from the case before.
    ombrel_test::LogCapture log("info");
    TempDir home;
    ScopedEnv env("OMBREL_HOME", home.path().native());
    fs::create_directories(home / ".ombrel");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load_prefs reads it.
    if (c.bytes) std::ofstream(home / ".ombrel/update.json") << *c.bytes;
    EXPECT_EQ(update::load_prefs(), c.prefs) << c.bytes.value_or("(none)");
    int warnings = 0;
    for (const auto& line : log.lines()) {
      if (line.find("WARN ombrel_client_core::update: update prefs unreadable — using defaults") != std::string::npos) {
        ++warnings;
        EXPECT_NE(line.find("update.json"), std::string::npos) << line;
        EXPECT_NE(line.find("error="), std::string::npos) << line;
      }
    }
    EXPECT_EQ(warnings, c.warns ? 1 : 0) << c.bytes.value_or("(none)");
  }
}

TEST(UpdatePrefs, FilesAreTheBytesPythonWritesWithIndentTwo) {
  // The right-hand texts are Python source, not JSON, hence None where the file has null. They are
  // put inside a single-quoted shell argument, so they must not contain a single quote themselves.
  const std::pair<std::string, std::string> cases[] = {
      {update::prefs_text(Prefs{}), R"({"channel": "prod", "declined": None, "age_snoozed_at": None})"},
      {update::prefs_text(Prefs{Channel::beta, "1.4.0", 1792537510}),
       R"({"channel": "beta", "declined": "1.4.0", "age_snoozed_at": 1792537510})"},
      {update::latest_text(Channel::dev, "", 0), R"({"channel": "dev", "latest": "", "checked_at": 0})"},
  };
  for (const auto& [ours, python] : cases) {
    EXPECT_EQ(ours, run("python3 -c 'import json,sys; sys.stdout.write(json.dumps(" + python + ", indent=2))'"));
  }
  // The same layout spelled out by hand: two spaces of indent, one key per line, null for an unset
  // value and no newline at the end.
  EXPECT_EQ(update::prefs_text(Prefs{Channel::prod, "1.4.0", std::nullopt}),
            "{\n  \"channel\": \"prod\",\n  \"declined\": \"1.4.0\",\n  \"age_snoozed_at\": null\n}");
}

TEST(UpdateState, TheStateAndTheCommandsOfThePage) {
  TempDir home;
  ScopedEnv env("OMBREL_HOME", home.path().native());
  auto app = std::make_shared<ombrel_test::EventApp>();
  auto u = update::Updates::load_with_ownership(true, false, fixed_config(kBuilt));
  // The whole text is compared, so the order of the keys matters as well as their values. "build"
  // comes from fixed_config, whereas "current" does not and is written here as a literal.
  EXPECT_EQ(update::update_state(*u).dump(),
            R"({"status":{"kind":"idle"},"channel":"prod","current":"1.0.32","build":"v1.0.0-164-gd827dfe5",)"
            R"("ageNotice":null,"install":{"kind":"ok"},"downloadUrl":null})");

  // Three emits follow from these calls: the set, then one for each dismiss. The dismiss of 1.3.0
  // emits the status unchanged, with declined still false, and only the one naming the offered
  // 1.4.0 turns it to true.
  update::set(app, u.get(), update::status::Available{"1.4.0", "## v1.4.0\n- a", false});
  update::update_dismiss(app, *u, "1.3.0");  // another version: the flag stays
  update::update_dismiss(app, *u, "1.4.0");
  const auto statuses = app->statuses();
  // Stops the test here when an event is missing, because the lines below index up to 2.
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[1], R"({"kind":"available","version":"1.4.0","notes":"## v1.4.0\n- a","declined":false})");
  EXPECT_EQ(statuses[2], R"({"kind":"available","version":"1.4.0","notes":"## v1.4.0\n- a","declined":true})");
  EXPECT_EQ(app->events()[2].name, "ombrel://update");
  EXPECT_EQ(ombrel_test::slurp(home / ".ombrel/update.json"),
            "{\n  \"channel\": \"prod\",\n  \"declined\": \"1.4.0\",\n  \"age_snoozed_at\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat((home / ".ombrel/update.json").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The file gets the ordinary mode for new files: with a mask of 022 that is 0666 & ~022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // The snooze time is taken from the config's clock, which stands at kBuilt in this test. The
  // file is parsed again, so this also shows that written prefs can be read back.
  update::update_age_snooze(app, *u);
  EXPECT_EQ(update::parse_prefs(ombrel_test::slurp(home / ".ombrel/update.json"))->age_snoozed_at,
            kBuilt);

  // Every status kind as the page reads it.
  const std::pair<update::UpdateStatus, std::string> kinds[] = {
      {update::status::Checking{}, R"({"kind":"checking"})"},
      {update::status::UpToDate{}, R"({"kind":"upToDate"})"},
      {update::status::Available{"2.0.0", std::nullopt, false},
       R"({"kind":"available","version":"2.0.0","notes":null,"declined":false})"},
      {update::status::Downloading{"2.0.0", 5, std::nullopt},
       R"({"kind":"downloading","version":"2.0.0","downloaded":5,"total":null})"},
      {update::status::Downloading{"2.0.0", 5, 9}, R"({"kind":"downloading","version":"2.0.0","downloaded":5,"total":9})"},
      {update::status::Installing{"2.0.0"}, R"({"kind":"installing","version":"2.0.0"})"},
      {update::status::CheckFailed{"x"}, R"({"kind":"checkFailed","error":"x"})"},
      {update::status::Failed{"y"}, R"({"kind":"failed","error":"y"})"},
  };
  // An unset optional, such as the notes or the total, must appear as null and not as a missing
  // key.
  for (const auto& [s, text] : kinds) EXPECT_EQ(update::status_json(s).dump(), text);

  // A failed emit keeps the new status.
  app->fail_emits = true;
  // EventApp refuses this emit and records nothing, so the new status can only be seen by asking
  // for the state.
  update::set(app, u.get(), update::status::UpToDate{});
  EXPECT_EQ(update::update_state(*u)["status"].dump(), R"({"kind":"upToDate"})");

  // No state registered: nothing happens.
  update::set(app, nullptr, update::status::Checking{});

  // The download address: hidden, or absent in a build without a feed.
  auto config = fixed_config(kBuilt);
  config.download_url = "https://example.invalid/get/linux-x86_64-tar/";
  EXPECT_EQ(update::Updates(true, false, config, {}).config.download_url, config.download_url);
  update::Updates shown(true, false, config, {});
  // The second flag is what hides the address: the config still holds it, but the page gets null.
  update::Updates hidden(true, true, config, {});
  EXPECT_EQ(update::update_state(shown)["downloadUrl"], "https://example.invalid/get/linux-x86_64-tar/");
  EXPECT_TRUE(update::update_state(hidden)["downloadUrl"].is_null());
}

TEST(UpdateState, AgeNotice) {
  using update::AgeNotice;
  // Soft starts at exactly 183 days after the build and firm at exactly 213; one second earlier
  // the previous answer still holds.
  constexpr std::uint64_t b = kBuilt, day = 86'400;
  struct Case {
    std::uint64_t now;
    std::optional<std::uint64_t> snoozed;
    std::optional<AgeNotice> notice;
  };
  // The first case has a clock before the build time, where an unsigned subtraction would wrap to
  // a huge age; no notice is expected. A snooze silences the soft notice for less than 7 days:
  // after 6 days and 23 hours it is still quiet, after exactly 7 it shows again. The firm notice
  // ignores a snooze, even one made at that very second.
  const Case cases[] = {
      {b - 1, std::nullopt, std::nullopt},
      {b + 183 * day - 1, std::nullopt, std::nullopt},
      {b + 183 * day, std::nullopt, AgeNotice::soft},
      {b + 213 * day - 1, std::nullopt, AgeNotice::soft},
      {b + 213 * day, std::nullopt, AgeNotice::firm},
      {b + 190 * day, b + 190 * day - (6 * day + 23 * 3600), std::nullopt},
      {b + 190 * day, b + 190 * day - 7 * day, AgeNotice::soft},
      {b + 190 * day, b + 190 * day + 1, AgeNotice::soft},  // a snooze in the future
      {b + 220 * day, b + 220 * day, AgeNotice::firm},
  };
  // The message prints the age in seconds; for the first case it wraps and reads
  // 18446744073709551615.
  for (const auto& c : cases) EXPECT_EQ(update::age_notice(c.now, b, c.snoozed), c.notice) << c.now - b;
  // Through the state: "soft" and "firm" as texts.
  update::Updates soft(true, false, fixed_config(b + 183 * day), {});
  update::Updates firm(true, false, fixed_config(b + 213 * day), {});
  EXPECT_EQ(update::update_state(soft)["ageNotice"], "soft");
  EXPECT_EQ(update::update_state(firm)["ageNotice"], "firm");
}

TEST(UpdateProgress, FirstChunkAtOnceThenOneEvery150ms) {
  auto app = std::make_shared<ombrel_test::EventApp>();
  update::Updates u(true, false, fixed_config(kBuilt), {});
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The clock lambda captures `now` by reference, so adding to the variable moves the time that
  // Progress sees, without any sleeping.
  update::Progress p(app, &u, "1.4.0", [&] { return now; });
  // Chunks every 10 ms for 400 ms, then the final count.
  for (int i = 0; i < 40; ++i) {
    // Chunk i arrives at i * 10 ms and brings the count to (i + 1) * 100. The first is published
    // at 0 ms with 100, the next at 150 ms (i = 15) with 1600, then at 300 ms (i = 30) with 3100.
    p.chunk(100, std::nullopt);
    now += std::chrono::milliseconds(10);
  }
  // Only 100 ms have passed since the last report, so a chunk would stay silent here; publish does
  // not wait for the interval, and the final 4000 gets out.
  p.publish(p.downloaded());
  std::vector<std::string> want;
  for (int count : {100, 1600, 3100, 4000})
    want.push_back(R"({"kind":"downloading","version":"1.4.0","downloaded":)" + std::to_string(count) +
                   R"(,"total":null})");
  EXPECT_EQ(app->statuses(), want);
  // A known length shows from the chunk that told it; a clock that went back publishes nothing.
  update::Progress q(app, &u, "1.4.0", [&] { return now; });
  // The clock now lies one second before the moment q was made. The chunk must be counted but not
  // published, so the total of events stays at the 4 that p sent.
  now -= std::chrono::seconds(1);
  q.chunk(1, 10);
  EXPECT_EQ(app->statuses().size(), 4u);
  now += std::chrono::seconds(2);
  // One second after q was made, the report is due again. It says 2, which includes the byte that
  // was counted silently.
  q.chunk(1, 10);
  EXPECT_EQ(app->statuses().back(), R"({"kind":"downloading","version":"1.4.0","downloaded":2,"total":10})");
}

TEST(UpdateOffer, NotesCutToWhatIsNew) {
  struct Case {
    std::optional<std::string> notes;
    std::string running;
    std::optional<std::string> kept;
  };
  // The notes end before the first version heading that is not newer than the running version,
  // provided a newer one came before it. With 1.3.0 running, "## 1.3.0" and everything below goes,
  // while an intro above the first heading stays. Line ends become \n and trailing blank lines are
  // dropped. Versions that differ only in build metadata are ordered too, so +b2 is news to +b1.
  const Case cases[] = {
      {"## v1.4.0\n- a\n## 1.3.0\n- b", "1.3.0", "## v1.4.0\n- a"},
      {"## v1.3.0\r\n- a\r\n\r\n## 1.2.0\r\n- b\r\n", "1.2.0", "## v1.3.0\n- a"},
      {"intro\n## 1.4.0\n- a\n## 1.3.0\n- b\n## 1.2.0\n- c", "1.3.0", "intro\n## 1.4.0\n- a"},
      {"## 1.3.0\n- b\n## 1.2.0\n- c", "1.3.0", "## 1.3.0\n- b\n## 1.2.0\n- c"},  // nothing newer: whole
      {"##1.4.0\n- a\n### 1.4.0\n- b", "1.3.0", "##1.4.0\n- a\n### 1.4.0\n- b"},    // ordinary lines
      {"## 1.3.0+b2\n- x\n## 1.3.0+b1\n- y", "1.3.0+b1", "## 1.3.0+b2\n- x"},
      {"## V1.4.0\n- a", "1.3.0", "## V1.4.0\n- a"},  // only a lower-case v
      {" \n\t\n", "1.3.0", std::nullopt},
      {"", "1.3.0", std::nullopt},
      {std::nullopt, "1.3.0", std::nullopt},
  };
  for (const auto& c : cases) {
    // The offered version and the declined flag are passed through as given, whatever happens to
    // the notes.
    const auto a = update::offered("1.4.0", c.notes, c.running, true);
    EXPECT_EQ(a.notes, c.kept) << c.notes.value_or("(absent)");
    EXPECT_EQ(a.version, "1.4.0");
    EXPECT_TRUE(a.declined);
  }
}

TEST(UpdateInstallability, WhereThisCopyLies) {
  using Kind = update::Installability::Kind;
  TempDir t;
  fs::create_directories(t / "site/bin");
  // This marker beside bin/ is what makes the folder an install folder. The program itself is not
  // created under the temporary directory, so the answer there rests on the path and the marker.
  std::ofstream(t / "site/.ombrel-install").put('\n');
  // A folder called bin is not enough: elsewhere/bin has no marker next to it and counts as not
  // installed. /usr/bin and /usr/lib belong to the package manager, but /usr/local does not.
  const std::pair<std::optional<fs::path>, Kind> cases[] = {
      {std::nullopt, Kind::Ok},
      {fs::path("/usr/bin/ombrel-ardu"), Kind::PackageManager},
      {fs::path("/usr/lib/ombrel/bin/ombrel-ardu"), Kind::PackageManager},
      {t / "site/bin/ombrel-ardu", Kind::Ok},
      // In no install folder (a build tree's program): nothing to replace.
      {t / "elsewhere/ombrel-ardu", Kind::NotInstalled},
      {t / "elsewhere/bin/ombrel-ardu", Kind::NotInstalled},
      {fs::path("/usr/local/bin/ombrel-ardu"), Kind::NotInstalled},
  };
  for (const auto& [exe, kind] : cases) {
    const auto i = update::installability(exe);
    EXPECT_EQ(i.kind, kind) << exe.value_or("(none)");
    EXPECT_FALSE(i.origin);
  }
  EXPECT_EQ(update::installability_json({Kind::PackageManager, {}}).dump(), R"({"kind":"packageManager"})");
  // Of the kinds checked here only this one writes an "origin" key, with null when it is unknown.
  EXPECT_EQ(update::installability_json({Kind::Translocated, {}}).dump(), R"({"kind":"translocated","origin":null})");
  EXPECT_EQ(update::installability_json({Kind::NotInstalled, {}}).dump(), R"({"kind":"notInstalled"})");
  EXPECT_EQ(update::debug_form({Kind::ReadOnly, {}}), "ReadOnly");
  EXPECT_EQ(update::debug_form({Kind::NotInstalled, {}}), "NotInstalled");
  EXPECT_EQ(update::cannot_replace_text({Kind::NotInstalled, {}}),
            "this copy is not in an install folder (no .ombrel-install beside bin/)");
  EXPECT_EQ(update::cannot_replace_text({Kind::ReadOnly, {}}),
            "this copy is on a read-only volume, so it cannot replace itself — move it to Applications and open it "
            "from there");
  // A copy that can replace itself has no such text, so the result is empty.
  EXPECT_FALSE(update::cannot_replace_text({Kind::Ok, {}}));
}
