// open-sessions.json: the persisted session records read straight from the
// text, written pretty, and the file's load and save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/log_capture.hpp"
#include "runner/launch/open_sessions.hpp"
#include "records_support.hpp"
#include "skip_or_fail.hpp"

namespace ombrel_runner::restore {
namespace {

namespace fs = std::filesystem;
using records_test::slurp;
using records_test::spit;
using records_test::text_message;
using testing::HasSubstr;

// The hyphenated lower-case form, which is also the form in which ids are written to the file.
constexpr std::string_view kId = "0190a7a4-1b2c-7d3e-8f40-5a6b7c8d9e0f";

// The four required fields and no braces, so that a test can add more fields behind them.
std::string head() {
  return R"("session_id":")" + std::string(kId) + R"(","session_type":"claude","cwd":"/w","prior":"p")";
}
// `more` is empty or starts with its own comma.
std::string record(std::string_view more) { return "{" + head() + std::string(more) + "}"; }

// Returns "ok" or the text of the error, so that one table can hold both outcomes. The record
// itself is handed out only through `out`, for tests that look at its values.
std::string read_one(std::string_view text, PersistedSession* out = nullptr) {
  return text_message<PersistedSession>(
      text, [](json::Source& s, PersistedSession& v) { return read_value(s, v); }, out);
}

// In the object form a known field may appear once, while an unknown one such as `title` is
// skipped, even when repeated. Null stands for absent only in the optional fields agent,
// compact_at and mail. Numbers are held to their type: compact_at takes 255 but not 256, last_ts
// takes the largest 64-bit value but not one more, and 1.0 is no integer.
TEST(RestoreRecords, ReadingAndItsErrors) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // The id as a quoted JSON string, ready for the rows written as arrays.
  const std::string id = "\"" + std::string(kId) + "\"";
  // In the array form the position decides the field, and everything after `prior`, the fifth, may
  // be left out. The length in an error is the index of the first required element that is
  // missing. The row with two elements therefore reports 3: the agent at index 2 may be absent,
  // and `cwd` at index 3 may not. A fifteenth element is trailing text. `launch` follows the same
  // pattern with five elements, none of them required, so a version alone is enough.
  const Case cases[] = {
      {record(""), "ok"},
      {"[" + id + R"(,"claude",null,"/w","p"])", "ok"},
      {"[" + id + R"(,"claude","claude","/w","p","n",[["a","b"]],"u",50,true,-1,-2,true,{}])", "ok"},
      {"[" + id + R"(,"claude",null,"/w"])", "invalid length 4, expected struct PersistedSession with 14 elements"},
      {"[" + id + R"(,"claude"])", "invalid length 3, expected struct PersistedSession with 14 elements"},
      {"[]", "invalid length 0, expected struct PersistedSession with 14 elements"},
      {"[" + id + R"(,"claude",null,"/w","p","n",[],"u",50,true,-1,-2,true,{},15])", "trailing characters"},
      {record(R"(,"agent":null,"compact_at":null,"mail":null)"), "ok"},
      {record(R"(,"name":null)"), "invalid type: null, expected a string"},
      {record(R"(,"compact_at":255)"), "ok"},
      {record(R"(,"compact_at":256)"), "invalid value: integer `256`, expected u8"},
      {record(R"(,"compact_at":-1)"), "invalid value: integer `-1`, expected u8"},
      {record(R"(,"compact_at":1.5)"), "invalid type: floating point `1.5`, expected u8"},
      {record(R"(,"last_ts":9223372036854775807,"alert_since":-9223372036854775808)"), "ok"},
      {record(R"(,"last_ts":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
      {record(R"(,"last_ts":1.0)"), "invalid type: floating point `1.0`, expected i64"},
      {record(R"(,"title":1,"title":{"x":[]})"), "ok"},
      {record(R"(,"name":"a","name":"b")"), "duplicate field `name`"},
      {record(R"(,"params":[["a"]])"), "invalid length 1, expected a tuple of size 2"},
      {record(R"(,"params":[["a","b","c"]])"), "trailing characters"},
      {record(R"(,"params":["a"])"), "invalid type: string \"a\", expected a tuple of size 2"},
      {record(R"(,"params":{})"), "invalid type: map, expected a sequence"},
      {record(R"(,"mail":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {record(R"(,"launch":"x")"), "invalid type: string \"x\", expected struct LaunchRecord"},
      {record(R"(,"launch":["0.8.7","p",[],"f",false,1])"), "trailing characters"},
      {record(R"(,"launch":{"lock_step":1})"), "invalid type: integer `1`, expected a boolean"},
      {record(R"(,"launch":["0.8.7"])"), "ok"},
      {R"({"session_id":5,"session_type":"c","cwd":"/","prior":"p"})",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"session_id":"nope","session_type":"c","cwd":"/","prior":"p"})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1"},
      {R"({"session_id":")" + std::string(kId) + R"(","session_type":"c","cwd":"/"})", "missing field `prior`"},
      {R"({"prior":"p","cwd":"/"})", "missing field `session_id`"},
      {R"("s")", "invalid type: string \"s\", expected struct PersistedSession"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_one(c.text), c.outcome) << c.text;
}

TEST(RestoreRecords, ShortArraysTakeDefaults) {
  PersistedSession s;
  // Five elements are the shortest array that reads, as `prior` is the last required one.
  ASSERT_EQ(read_one("[\"" + std::string(kId) + R"(","claude",null,"/w","p"])", &s), "ok");
  // Only the required fields are set. The comparison shows that the elements left out take the
  // defaults of the struct itself and that a null agent equals an unset one.
  PersistedSession want;
  want.session_id = *ombrel_config_common::Uuid::parse(kId);
  want.session_type = "claude";
  want.cwd = "/w";
  want.prior = "p";
  EXPECT_EQ(s, want);
}

TEST(RestoreRecords, OtherUuidFormsAreWrittenHyphenated) {
  const std::string simple = "0190a7a41b2c7d3e8f405a6b7c8d9e0f";
  // The forms are 32 digits without hyphens, braces, the URN prefix and upper case. All four name
  // the same id as kId.
  for (const std::string& form : {simple, "{" + std::string(kId) + "}", "urn:uuid:" + std::string(kId),
                                  std::string("0190A7A4-1B2C-7D3E-8F40-5A6B7C8D9E0F")}) {
    PersistedSession s;
    ASSERT_EQ(read_one(R"({"session_id":")" + form + R"(","session_type":"c","cwd":"/","prior":"p"})", &s), "ok")
        << form;
    // The form that was read is not remembered, so the next save brings the file to the one
    // spelling.
    EXPECT_THAT(file_text({s}), HasSubstr("\"session_id\": \"" + std::string(kId) + "\""));
  }
}

TEST(RestoreRecords, TheFileIsPrettyWithoutATrailingLineFeed) {
  PersistedSession s;
  s.session_id = *ombrel_config_common::Uuid::parse(kId);
  s.session_type = "claude";
  s.agent = "claude";
  s.cwd = "/w";
  s.prior = "p\"1";
  s.name = "név";
  s.params = {{"model", "x"}};
  s.compact_at = 80;
  s.mail = false;
  s.last_ts = -3;
  s.alert_since = 9;
  s.alert_quiet = true;
  s.launch = {"0.8.7", "/usr/bin/claude", {"--a"}, "0123456789abcdef", false};
  // This field and `claimed` are set although the expected text holds neither: they describe the
  // running process and are not written.
  s.refused = "kept in memory only";
  s.claimed = true;
  // The second record shows what a nearly empty one looks like: agent, compact_at and mail are
  // left out when unset, while empty texts, empty lists, zeros and false are written.
  PersistedSession bare;
  bare.session_id = s.session_id;
  bare.session_type = "shell";
  const std::string text = file_text({s, bare});
  // The exact bytes are fixed: two spaces for each level, an empty list as [] on its own line, the
  // accented letter kept as it is and the quote escaped.
  EXPECT_EQ(text, std::string(R"({
  "sessions": [
    {
      "session_id": "0190a7a4-1b2c-7d3e-8f40-5a6b7c8d9e0f",
      "session_type": "claude",
      "agent": "claude",
      "cwd": "/w",
      "prior": "p\"1",
      "name": "név",
      "params": [
        [
          "model",
          "x"
        ]
      ],
      "user_name": "",
      "compact_at": 80,
      "mail": false,
      "last_ts": -3,
      "alert_since": 9,
      "alert_quiet": true,
      "launch": {
        "runner_version": "0.8.7",
        "program": "/usr/bin/claude",
        "args": [
          "--a"
        ],
        "env_fingerprint": "0123456789abcdef",
        "lock_step": false
      }
    },
    {
      "session_id": "0190a7a4-1b2c-7d3e-8f40-5a6b7c8d9e0f",
      "session_type": "shell",
      "cwd": "",
      "prior": "",
      "name": "",
      "params": [],
      "user_name": "",
      "last_ts": 0,
      "alert_since": 0,
      "alert_quiet": false,
      "launch": {
        "runner_version": "",
        "program": "",
        "args": [],
        "env_fingerprint": "",
        "lock_step": false
      }
    }
  ]
})"));
  auto back = parse_file(text);
  ASSERT_TRUE(back) << back.error().to_string();
  // Both fields are lost in the file, so they are set back before the record read is compared with
  // the one written.
  s.refused.reset();
  s.claimed = false;
  EXPECT_EQ(*back, (std::vector<PersistedSession>{s, bare}));
  // Python's JSON writer serves as an independent reference for the layout: the same text, read
  // and written by it, has to come out byte for byte the same.
  auto python = records_test::python_dumps({text}, "pretty");
  OMBREL_REQUIRE_REFERENCE(python, "python3 is not installed");
  EXPECT_EQ(python->at(0), text);
}

// The sessions may be missing, which reads as an empty list, and unknown keys are skipped. The
// array form wraps the list once more: the outer array is the file, its first element the
// sessions. One bad record fails the whole text, even behind a good one.
TEST(RestoreRecords, TheFilesTopLevel) {
  const std::string one = record("");
  struct Case {
    std::string text;
    std::string outcome;
    // Compared only when the text reads; in the failing rows it has no effect.
    std::size_t count;
  };
  const Case cases[] = {
      {R"({"sessions":[)" + one + "," + one + "]}", "ok", 2},
      {R"({"other":[1],"sessions":[]})", "ok", 0},
      {"{}", "ok", 0},
      {"[[" + one + "]]", "ok", 1},
      {R"({"sessions":[],"sessions":[]})", "duplicate field `sessions`", 0},
      {R"({"sessions":[)" + one + R"(,{"prior":"p"}]})", "missing field `session_id`", 0},
      {R"({"sessions":{}})", "invalid type: map, expected a sequence", 0},
      {R"({"sessions":[]} [])", "trailing characters", 0},
      {"7", "invalid type: integer `7`, expected struct File", 0},
  };
  for (const auto& c : cases) {
    auto got = parse_file(c.text);
    // error() is evaluated only when reading failed, since it may not be called on a result that
    // holds a value.
    EXPECT_EQ(got ? "ok" : got.error().message, c.outcome) << c.text;
    if (got) {
      EXPECT_EQ(got->size(), c.count);
    }
  }
}

TEST(RestoreFile, SavedAndLoadedBackPrivately) {
  ombrel_test::TempDir dir;
  const auto path = dir / "open-sessions.json";
  ombrel_test::LogCapture log("trace");
  // A missing file is no fault: the list is empty, no file is created, and the check at the end
  // shows that not even a trace line is logged.
  EXPECT_TRUE(load_from(path).empty());
  EXPECT_FALSE(fs::exists(path));
  PersistedSession s;
  s.session_id = ombrel_config_common::Uuid::v4();
  s.session_type = "shell";
  // The same session twice, to show that neither saving nor loading drops duplicates.
  save_to(path, {s, s});
  EXPECT_EQ(load_from(path), (std::vector<PersistedSession>{s, s}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits alone; 0600 lets only the owner read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry in the directory means that no temporary copy is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(log.lines().empty());
}

TEST(RestoreFile, ConcurrentSavesLeaveOneWholeList) {
  ombrel_test::TempDir dir;
  const auto path = dir / "open-sessions.json";
  std::vector<std::thread> savers;
  // Writer t saves t + 1 copies of a session of type "t" plus its number, so the length of a list
  // tells who wrote it.
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. The
    // path is shared by reference and outlives them, as they are joined below.
    savers.emplace_back([&, t] {
      PersistedSession s;
      s.session_id = ombrel_config_common::Uuid::v4();
      s.session_type = "t" + std::to_string(t);
      for (int i = 0; i < 20; ++i) save_to(path, std::vector<PersistedSession>(static_cast<std::size_t>(t + 1), s));
    });
  }
  for (auto& t : savers) t.join();
  auto sessions = parse_file(slurp(path));
  ASSERT_TRUE(sessions);
  ASSERT_FALSE(sessions->empty());
  // Length and type have to belong to the same writer: a list of three must hold type "t2". Which
  // writer comes last is left open.
  EXPECT_EQ(sessions->front().session_type, "t" + std::to_string(sessions->size() - 1));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A save killed before its rename leaves `<file>.tmp<pid>.<n>`: the next start
// removes those of processes that are gone (its own pid's too) and leaves the
// rest alone.
TEST(RestoreFile, LeftoverCopiesOfGoneProcessesGoAtLoad) {
  ombrel_test::TempDir dir;
  const auto path = dir / "open-sessions.json";
  PersistedSession s;
  s.session_id = ombrel_config_common::Uuid::v4();
  s.session_type = "shell";
  // A good list has to be there, so that the load below can show that the cleanup does not touch
  // it.
  save_to(path, {s});
  // A child that ends at once yields a process id that was real and is now gone. It leaves with
  // _exit, so it runs none of the exit handlers inherited from the test. Waiting for it matters:
  // until it is reaped, a zombie still holds its id.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string file = "open-sessions.json";
  // The parent of the test process serves as the writer that still runs, since its id is neither
  // gone nor the test's own.
  const std::string dead = std::to_string(gone), self = std::to_string(::getpid()), live = std::to_string(::getppid());
  const std::vector<std::string> removed = {file + ".tmp" + dead + ".3", file + ".tmp" + self + ".0"};
  // Apart from the first, each name misses the pattern in one respect: no number at the end, no
  // process id, letters in place of the id, a letter after the number, another file's name, or
  // another kind of leftover.
  const std::vector<std::string> kept = {
      file + ".tmp" + live + ".1",  // a writer that still runs
      file + ".tmp" + dead + ".",   file + ".tmp.1",  file + ".tmpx.1",  file + ".tmp" + dead + ".1x",
      "other.json.tmp" + dead + ".1", file + ".unreadable-1",
  };
  // The content has no say in the removal: even a copy that would read as a valid list goes.
  for (const auto& name : removed) spit(dir / name, "{\"sessions\": []}");
  for (const auto& name : kept) spit(dir / name, "x");
  fs::create_directory(dir / (file + ".tmp" + dead + ".9"));  // not a file
  ombrel_test::LogCapture log("info");
  EXPECT_EQ(load_from(path), std::vector<PersistedSession>{s});
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / (file + ".tmp" + dead + ".9")));
  const auto lines = log.lines();
  // One line for the whole cleanup. Its count of 2 covers just the files removed, not the
  // directory or the names that were kept.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("removed the leftover temporary copies of the saved open sessions count=2"));
}

TEST(RestoreFile, AnUnreadableFileIsKeptAsideInsteadOfOverwritten) {
  // Three ways to fail: sound JSON with an id that is no UUID, text that breaks off, and bytes
  // that are not valid UTF-8.
  for (const std::string& text :
       {std::string(R"({"sessions":[{"session_id":"x"}]})"), std::string("{\"sessions\""), std::string("\xff\xfe")}) {
    ombrel_test::TempDir dir;
    const auto path = dir / "open-sessions.json";
    spit(path, text);
    ombrel_test::LogCapture log("warn");
    EXPECT_TRUE(load_from(path).empty());
    const auto lines = log.lines();
    // The order is fixed: first that the list does not read, then that the file was put aside.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("the saved open sessions do not read, starting without them"));
    EXPECT_THAT(lines[1], HasSubstr("the unreadable open-sessions file is kept aside"));
    EXPECT_FALSE(fs::exists(path));
    // The next save finds the old name free, so it writes a new file and cannot destroy the
    // unreadable one.
    save_to(path, {});
    EXPECT_EQ(slurp(path), "{\n  \"sessions\": []\n}");
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("open-sessions.json.unreadable-")) {
        ++kept;
        // Checked after the save, byte for byte, so what the user had can still be recovered by
        // hand.
        EXPECT_EQ(slurp(e.path()), text);
      }
    }
    EXPECT_EQ(kept, 1u);
  }
}

}  // namespace
}  // namespace ombrel_runner::restore
