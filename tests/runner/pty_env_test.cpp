// The child environment rules, the launch fingerprint and the flag probe.
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/temp_env.hpp"
#include "runner/agent_message/agent_message.hpp"
#include "runner/pty/flag_probe.hpp"
#include "runner/pty/launch_record.hpp"
#include "runner/pty/child_env.hpp"
#include "support.hpp"

namespace ombrel_runner::pty {
namespace {

// A CommandEnv holding exactly the given variables.
CommandEnv env_of(std::vector<std::pair<std::string, std::string>> vars) {
  CommandEnv env;
  for (auto& [n, v] : vars) env.set_var(n, v);
  return env;
}

// The encoding may stand alone or after a dot, in either case and with or without the dash; an
// empty value does not count as UTF-8.
TEST(PtyChildEnv, Utf8LocaleNames) {
  struct Case {
    const char* value;
    bool utf8;
  };
  for (auto c : {Case{"en_US.UTF-8", true}, Case{"C.UTF-8", true}, Case{"utf8", true}, Case{"UTF-8", true},
                 Case{"en_US.utf-8", true}, Case{"C", false}, Case{"POSIX", false}, Case{"en_US.ISO8859-1", false},
                 Case{"", false}})
    EXPECT_EQ(is_utf8_locale(c.value), c.utf8) << c.value;
}

TEST(PtyChildEnv, LocaleRule) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    bool adds_ctype;
  };
  // The C library looks at LC_ALL, then LC_CTYPE, then LANG. An added LC_CTYPE could not override
  // LC_ALL, so a readable LC_ALL stops the rule whatever it says.
  const Case cases[] = {
      {{{"LC_ALL", "C"}}, false},                       // any LC_ALL wins, the child runs in C
      {{{"LC_ALL", ""}}, false},                        // present though empty
      {{{"LC_CTYPE", "C"}}, true},                      // not UTF-8
      {{{"LANG", "en_US.utf8"}}, false},                // small letters, no dash
      {{{"LC_ALL", "\xff\xfe"}}, true},                 // not UTF-8 text: absent
      {{{"LC_CTYPE", "\xff"}, {"LANG", "C"}}, true},    // both absent or not UTF-8
      {{}, true},
  };
  for (const auto& c : cases) {
    ::unsetenv("LC_ALL"), ::unsetenv("LC_CTYPE"), ::unsetenv("LANG");
    // The test process's own locale variables were just cleared, so only the case's variables can
    // decide the result.
    auto env = env_of(c.vars);
    RecordingEnv rec(env);
    prepare_pty_env(rec, {});
    const auto ctype = env.get_var("LC_CTYPE");
    if (c.adds_ctype) {
      EXPECT_EQ(ctype, std::optional<std::string>("C.UTF-8"));
    } else {
      // LC_CTYPE in the environment could also come from the case itself, so the recorded changes
      // are searched to learn whether the rule acted.
      bool recorded = false;
      for (auto& [n, v] : rec.changes()) recorded |= n == "LC_CTYPE";
      EXPECT_FALSE(recorded);
    }
  }
}

TEST(PtyChildEnv, ChangeListHoldsTerminalRemovalsLocaleAndOwnEntries) {
  ::unsetenv("LC_ALL"), ::unsetenv("LC_CTYPE"), ::unsetenv("LANG");
  auto env = env_of({{"OMBREL_BUS", "inherited-secret"}, {"CLAUDE_CODE_SESSION_ID", "x"}});
  RecordingEnv rec(env);
  // ZED is given twice on purpose: both entries are recorded, and the later value is the one the
  // child gets.
  prepare_pty_env(rec, {{"OMBREL_BUS", "own"}, {"ZED", "1"}, {"ZED", "2"}});
  const auto& ch = rec.changes();
  // Two terminal entries, 24 removals, one locale entry and three own entries make 30. Other
  // changes may lie between the removals and the locale, so the tail is indexed from the end; a
  // shorter list must stop the test before that indexing.
  ASSERT_GE(ch.size(), 2u + 24u + 1u + 3u);
  EXPECT_EQ(ch[0], (launch_record::EnvChange{"TERM", "xterm-256color"}));
  EXPECT_EQ(ch[1], (launch_record::EnvChange{"COLORTERM", "truecolor"}));
  // A removal is recorded as the name with an empty value, in the order of kRemovedVars, starting
  // right after the two terminal entries.
  for (std::size_t i = 0; i < kRemovedVars.size(); ++i) EXPECT_EQ(ch[2 + i], (launch_record::EnvChange{std::string(kRemovedVars[i]), ""}));
  EXPECT_EQ(ch[ch.size() - 4], (launch_record::EnvChange{"LC_CTYPE", "C.UTF-8"}));
  EXPECT_EQ(ch[ch.size() - 3], (launch_record::EnvChange{"OMBREL_BUS", "own"}));
  // Own entries are applied last, so the launch's value replaces the inherited one.
  EXPECT_EQ(env.get_var("OMBREL_BUS"), std::optional<std::string>("own"));
  EXPECT_EQ(env.get_var("ZED"), std::optional<std::string>("2"));
  EXPECT_FALSE(env.get_var("CLAUDE_CODE_SESSION_ID"));
}

TEST(PtyChildEnv, RecordingReplacesInvalidUtf8InValues) {
  CommandEnv env;
  RecordingEnv rec(env);
  rec.set_var("A", "x\xffy");
  // The byte FF is not valid UTF-8, so the record holds U+FFFD, the bytes EF BF BD, in its place.
  EXPECT_EQ(rec.changes().back().second, "x\xEF\xBF\xBDy");
  EXPECT_EQ(env.get_var("A"), std::optional<std::string>("x\xffy"));  // the child gets the bytes
}

TEST(PtyChildEnv, NoBusHelperLeavesPathAlone) {
  agent_message::set_helper_switch(true);  // no ombrel-bus beside the test program
  ombrel_test::ScopedEnv path("PATH", std::string("/usr/bin:/bin"));
  auto env = env_of({{"PATH", "/usr/bin:/bin"}});
  RecordingEnv rec(env);
  prepare_child_env(rec);
  // Setting PATH to the same value would leave the environment looking untouched, so the record is
  // checked as well.
  for (auto& [n, v] : rec.changes()) EXPECT_NE(n, "PATH");
  EXPECT_EQ(env.get_var("PATH"), std::optional<std::string>("/usr/bin:/bin"));
}

TEST(PtyChildEnv, HelperFolderGoesFirstOnPath) {
  struct Case {
    std::optional<std::string> path;
    std::string expected;
  };
  // Without a PATH the folder stands alone. An entry already present moves to the front instead of
  // being doubled, with or without a trailing slash, and the empty entry in "::" is kept.
  for (const auto& c : {Case{std::nullopt, "/opt/o"}, Case{"/usr/bin:/opt/o:/bin", "/opt/o:/usr/bin:/bin"},
                        Case{"/usr/bin::/bin", "/opt/o:/usr/bin::/bin"}, Case{"/opt/o/", "/opt/o"}})
    EXPECT_EQ(agent_message::helper_first("/opt/o", c.path), c.expected);
}

TEST(PtyFingerprint, MatchesSha256sumOfTheSortedPairs) {
  test::TempDir dir;
  // The pairs are unsorted and A appears twice, so sorting by name alone would not settle the
  // order.
  std::vector<launch_record::EnvChange> changes = {{"TERM", "xterm-256color"}, {"B", ""}, {"A", "z"}, {"A", "a"}};
  // The same feed written by hand: sorted by name then value, u32-BE lengths.
  std::string feed;
  // Each string is preceded by its length in four bytes, high byte first: "TERM" gives 00 00 00 04
  // and then its letters, and "" gives four zero bytes. The lengths keep pairs such as "ab","c"
  // and "a","bc" apart.
  auto put = [&](const std::string& s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    feed += static_cast<char>(n >> 24), feed += static_cast<char>(n >> 16), feed += static_cast<char>(n >> 8),
        feed += static_cast<char>(n);
    feed += s;
  };
  for (const auto& [n, v] : std::vector<launch_record::EnvChange>{
           {"A", "a"}, {"A", "z"}, {"B", ""}, {"TERM", "xterm-256color"}}) {
    put(n);
    put(v);
  }
  test::write_file(dir / "feed", feed);
  const auto cmd = "sha256sum '" + (dir / "feed").string() + "' > '" + (dir / "sum").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The fingerprint is the first 16 hex digits, that is, the first 8 bytes of the SHA-256 digest.
  const auto expected = test::read_file(dir / "sum").substr(0, 16);
  EXPECT_EQ(launch_record::fingerprint(changes), expected);
  std::reverse(changes.begin(), changes.end());
  EXPECT_EQ(launch_record::fingerprint(changes), expected);
  // Without changes nothing is fed in, so this is the start of the digest of empty input.
  EXPECT_EQ(launch_record::fingerprint({}), "e3b0c44298fc1c14");
}

// --- flag probe --------------------------------------------------------------

std::string script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  // The kernel honours "#!" only as the very first bytes of a file, so the body has to come after
  // it.
  test::write_file(p, "#!/bin/sh\n" + body + "\n", true);
  return p.string();
}

TEST(PtyFlagProbe, HelpTextsThatListTheFlag) {
  struct Case {
    const char* help;
    bool lists;
  };
  // The flag must stand as a whole word in the same case. Brackets, commas, "=", tabs and the
  // no-break space (C2 A0) bound it, while "-mode" continues it into another flag.
  for (auto c : {Case{"usage: x [--no-daemon]", true}, Case{"  --no-daemon, -n", true},
                 Case{"  --no-daemon=<when>", true}, Case{"<--no-daemon>", true}, Case{"\t--no-daemon\n", true},
                 Case{"--no-daemon-mode", false}, Case{"--NO-DAEMON", false}, Case{"", false},
                 Case{"x\xC2\xA0--no-daemon", true}})
    EXPECT_EQ(flag_probe::help_lists(c.help, "--no-daemon"), c.lists) << c.help;
}

TEST(PtyFlagProbe, ProgramsAreAskedForTheirHelp) {
  test::TempDir dir;
  struct Case {
    std::string body;
    bool knows;
  };
  const Case cases[] = {
      {"printf 'usage: tool [--no-daemon] [--port=<n>]\\n'", true},
      {"printf 'Options:\\n  --no-daemon, --foo\\n' >&2", true},  // help on standard error only
      {"printf '  --no-daemon  run\\n'; exit 3", true},         // a failing status still answers
      {"printf 'usage: tool [--no-daemon-mode]\\n'", false},
      {"exit 0", false},  // printed nothing
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own file name, so an answer remembered for one program cannot stand in
    // for the next.
    const auto prog = script(dir, "tool" + std::to_string(i++), c.body);
    EXPECT_EQ(flag_probe::program_knows(prog, "--no-daemon"), c.knows) << c.body;
  }
  EXPECT_FALSE(flag_probe::program_knows((dir.path() / "missing").string(), "--no-daemon"));
}

TEST(PtyFlagProbe, AnswerIsStdoutLineFeedStderr) {
  test::TempDir dir;
  const auto prog = script(dir, "both", "printf out; printf 'e\\377' >&2");
  // A line feed joins the two streams, and the octal 377 byte from standard error comes out as
  // U+FFFD.
  EXPECT_EQ(flag_probe::program_says(prog, "--help"), std::optional<std::string>("out\ne\xEF\xBF\xBD"));
}

TEST(PtyFlagProbe, SecretsDoNotReachTheProbedProgram) {
  test::TempDir dir;
  ::setenv("OMBREL_ENROLL_KEY", "k", 1);
  ::setenv("OMBREL_RUNNER_SECRET", "s", 1);
  const auto prog = script(dir, "envdump", "env");
  auto text = flag_probe::program_says(prog, "--help");
  // Without any output the two searches below would pass and prove nothing.
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("OMBREL_ENROLL_KEY"), std::string::npos);
  EXPECT_EQ(text->find("OMBREL_RUNNER_SECRET"), std::string::npos);
}

TEST(PtyFlagProbe, ReadersDrainBothPipesPastTheirCapacity) {
  test::TempDir dir;
  const auto prog = script(dir, "big", "'" + test::helper("ptyhelper").string() + "' big-both");
  auto text = flag_probe::program_says(prog, "--help");
  ASSERT_TRUE(text);
  // The extra 1 is the joining line feed. Each stream is larger than a default Linux pipe (64
  // KiB), so emptying one to its end before the other could leave the program stuck writing.
  EXPECT_EQ(text->size(), 300000u + 1 + 300000u);
}

TEST(PtyFlagProbe, ReaderWithoutPipeGivesNothing) { EXPECT_TRUE(flag_probe::probe_thread(-1).empty()); }

TEST(PtyFlagProbe, ReaderKeepsBytesAsRead) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Three bytes fit in the pipe, so the write needs no reader yet. Closing the write end then
  // gives the reader its end of file; otherwise it would wait forever.
  ASSERT_EQ(::write(p[1], "a\xff\xfe", 3), 3);
  ::close(p[1]);
  auto got = flag_probe::probe_thread(p[0]);
  // Invalid bytes pass through unchanged here; the replacement seen in program_says belongs to a
  // later step.
  EXPECT_EQ(std::string(got.begin(), got.end()), "a\xff\xfe");
}

TEST(PtyFlagProbe, SilentProgramIsNotAskedAgainWithinAMinute) {
  test::TempDir dir;
  const auto count = dir / "count";
  // Every run adds one line to the file and prints nothing, so a single "x" after two questions
  // shows that the second did not start the program.
  const auto prog = script(dir, "silent", "echo x >> '" + count.string() + "'");
  EXPECT_FALSE(flag_probe::program_says(prog, "--help"));
  EXPECT_FALSE(flag_probe::program_says(prog, "--help"));
  EXPECT_EQ(test::read_file(count), "x\n");
}

TEST(PtyFlagProbe, UnknownNoDaemonIsDroppedFromTheCommand) {
  test::TempDir dir;
  const auto prog = script(dir, "old", "printf 'usage: old [--daemon]\\n'");
  // Every occurrence goes and the other arguments keep their order; "--daemon" in the help does
  // not count as the flag.
  EXPECT_EQ(flag_probe::keep_known_args(prog, {"a", "--no-daemon", "b", "--no-daemon"}),
            (std::vector<std::string>{"a", "b"}));
  const auto knows = script(dir, "new", "printf 'usage: new [--no-daemon]\\n'");
  EXPECT_EQ(flag_probe::keep_known_args(knows, {"--no-daemon", "x"}), (std::vector<std::string>{"--no-daemon", "x"}));
}

TEST(PtyFlagProbe, GrandchildHoldingThePipesEndsWithTheProgram) {
  test::TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  // The background sleep inherits both pipes, so the script's exit alone brings no end of file for
  // up to 300 seconds.
  const auto prog = script(dir, "forks", "echo '--no-daemon'\nsleep 300 &\necho $! > '" + pid_file.string() + "'\nexit 0");
  // The second line feed is the joining one, followed by an empty standard error.
  EXPECT_EQ(flag_probe::program_says(prog, "--help"), std::optional<std::string>("--no-daemon\n\n"));
  const auto pid = std::stoi(test::read_file(pid_file));
  // Killed with the program's group: gone, or a zombie nobody has reaped yet.
  auto gone = [&] {
    const auto stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the bracket that closes the command name, as in "123 (sleep) Z".
    // The name may itself contain a bracket, hence the search from the end.
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  };
  // Allows about five seconds, as a killed process does not vanish at once.
  for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone());
}

}  // namespace
}  // namespace ombrel_runner::pty
