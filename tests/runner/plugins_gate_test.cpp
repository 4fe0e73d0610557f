// The plugin gate and the Claude Code files it reads: version lines, the
// order of the rules, lenient and bounded reading, and what counts as an
// installed name. Claude Code's files are the hand-written ones under
// tests/fixtures/claude-home and small ones made per case.
#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>

#include "runner/plugins/claude_files.hpp"
#include "runner/plugins/gate.hpp"
#include "support.hpp"

namespace ombrel_runner::plugins {
namespace {

namespace fs = std::filesystem;
namespace cf = claude_files;
using test::TempDir;
using test::write_file;

// The path hangs on the source tree, not on the working folder, so the test can be started from
// anywhere.
const fs::path kFixture = fs::path(OMBREL_SOURCE_DIR) / "tests/fixtures/claude-home";

// A version counts only when it stands before the "(Claude Code)" mark on the same line, so other
// tools' lines and a bare "2.1.300" give nothing. A marked line with fewer than three parts is
// passed over and the next one tried, which is how "2.1" followed by "3.0.0" gives 3.0.0. A fourth
// part is dropped, and a part too large for the number type gives no version instead of a wrapped
// one.
TEST(PluginGate, VersionLines) {
  struct Case {
    std::string text;
    std::optional<Version> v;
  };
  const std::vector<Case> cases = {
      {"2.1.296 (Claude Code)\n", Version{2, 1, 296}},
      {"other tool 9.9.9\n2.1.296 (Claude Code)", Version{2, 1, 296}},
      {"v2.1.296-beta (Claude Code)", Version{2, 1, 296}},
      {"2.1 (Claude Code)", std::nullopt},
      {"2.1 (Claude Code)\n3.0.0 (Claude Code)", Version{3, 0, 0}},
      {"1.2.3.4 (Claude Code)", Version{1, 2, 3}},
      {"(Claude Code) 2.1.300", std::nullopt},
      {"99999999999.1.1 (Claude Code)", std::nullopt},
      {"2.1.300", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gate::of_claude_code(c.text), c.v) << c.text;
  // The parts are compared as numbers from the left: the minor 0 against 1 decides, so the larger
  // patch 999 does not matter.
  EXPECT_LT((Version{2, 0, 999}), (Version{2, 1, 296}));
}

// Each case starts from inputs that pass and breaks one or two things. Where two are broken, the
// message shows which rule is asked first: the agent before the switch, the connection before the
// switch, the switch before the version, and the installed names before the organisation's
// settings.
TEST(PluginGate, RulesInOrder) {
  using K = gate::NotPassed::Kind;
  // The two rows differ in what they need: the linker passes at 2.1.296 and without a connection,
  // while the connector wants 2.1.299 and a connection. Both are taken by position, so reordering
  // the table changes what these cases test.
  const Record& linker = kRecords[2];
  const Record& connector = kRecords[4];
  // The installed and forbidding inputs keep their default values, which stop nothing. Version
  // 2.1.299 is new enough for both rows, so a case fails only through its own change.
  const auto good = [] {
    gate::Inputs in;
    in.claude_agent = in.connection = in.on = true;
    in.version = Version{2, 1, 299};
    return in;
  };
  struct Case {
    const char* what;
    const Record* row;
    std::function<void(gate::Inputs&)> change;
    // The expected refusal text; no value means that the gate lets the plugin through.
    std::optional<std::string> why;
  };
  const std::vector<Case> cases = {
      {"passes", &linker, [](gate::Inputs&) {}, std::nullopt},
      {"not claude wins", &linker, [](gate::Inputs& i) { i.claude_agent = false; i.on = false; },
       "the session type does not say agent = \"claude\""},
      {"no connection only for the connector", &linker, [](gate::Inputs& i) { i.connection = false; }, std::nullopt},
      {"no connection", &connector, [](gate::Inputs& i) { i.connection = false; i.on = false; },
       gate::NotPassed::of(K::NoConnections).message()},
      {"off before old", &linker, [](gate::Inputs& i) { i.on = false; i.version = Version{1, 0, 0}; },
       "turned off in the runner's settings"},
      {"no version", &linker, [](gate::Inputs& i) { i.version.reset(); }, "`claude --version` gave no version"},
      {"too old for the connector", &connector, [](gate::Inputs& i) { i.version = Version{2, 1, 296}; },
       "Claude Code 2.1.296 is older than 2.1.299"},
      {"equal passes", &linker, [](gate::Inputs& i) { i.version = Version{2, 1, 296}; }, std::nullopt},
      {"installed unreadable before name taken", &linker,
       [](gate::Inputs& i) { i.installed = cf::Unreadable{"/x/installed_plugins.json"}; },
       "/x/installed_plugins.json exists and cannot be read"},
      {"name taken", &linker, [](gate::Inputs& i) { i.installed = cf::Installed{{"ov-linker"}, {{"/s.json", {"ov-linker"}}}}; },
       "a plugin named ov-linker is already installed"},
      {"not json naming it", &linker,
       [](gate::Inputs& i) {
         // Two files are no JSON, but /a.json names only ov-image and so does not count against
         // the linker; /b.json does. The forbidding input is set as well, which shows that it is
         // asked only after the installed names.
         i.installed = cf::Installed{{}, {{"/a.json", {"ov-image"}}, {"/b.json", {"ov-linker"}}}};
         i.forbidding = cf::Forbidden{"k in f"};
       },
       "/b.json is no JSON and names the plugin"},
      {"forbidding unreadable", &linker, [](gate::Inputs& i) { i.forbidding = cf::Unreadable{"/m"}; },
       "/m exists and cannot be read"},
      {"forbidden", &linker, [](gate::Inputs& i) { i.forbidding = cf::Forbidden{"allowManagedModsOnly in /m.json"}; },
       "the organisation forbids it (allowManagedModsOnly in /m.json)"},
  };
  for (const auto& c : cases) {
    // Fresh inputs for each case, so that one change cannot leak into the next.
    auto in = good();
    c.change(in);
    const auto got = gate::decide(*c.row, in);
    // The refusal is turned into an optional text, so that a pass and a refusal can be compared
    // with the same expectation.
    EXPECT_EQ(got ? std::optional<std::string>(got->message()) : std::nullopt, c.why) << c.what;
  }
}

// The whole vector is compared, so the order and the absence of repeats are checked along with the
// names. The entry own-skill@not-cut keeps its "@" part.
TEST(PluginGate, InstalledNamesFromTheFixture) {
  TempDir tmp;
  const auto got = cf::installed(kFixture, tmp.path(), {"ov-image", "ov-attach"});
  ASSERT_TRUE(std::holds_alternative<cf::Installed>(got));
  const auto& inst = std::get<cf::Installed>(got);
  EXPECT_EQ(inst.names, (std::vector<std::string>{"formatter", "helper", "ov-attach", "ov-image", "own-skill@not-cut"}));
  EXPECT_TRUE(inst.not_json.empty());
}

// A settings file that does not parse is no failure of the whole reading. It lands in not_json
// with those of the searched names that its text may contain, and the gate refuses only the
// plugins named there.
TEST(PluginGate, SettingsFilesThatAreNotJson) {
  TempDir tmp;
  const fs::path config = tmp / "config";
  fs::create_directories(config);
  const std::vector<std::string> search = {"ov-image", "ov-attach", "ov-linker"};
  // UTF-16: zero bytes go, then the names are found.
  std::string utf16;
  for (const char c : std::string("{\"enabledPlugins\":{\"ov-linker@m\":true}}")) {
    utf16 += c;
    // Appended as a single character on purpose: adding the literal "\0" would append an empty
    // string and leave the text plain ASCII.
    utf16 += '\0';
  }
  write_file(config / "settings.json", "\xFF\xFE" + utf16);
  // The file holds a backslash followed by u006f, the JSON escape for "o". A plain text search
  // would miss a name written that way, so all the searched names are reported.
  write_file(config / "settings.local.json", "{ nope \\u006f }");
  auto got = std::get<cf::Installed>(cf::installed(config, std::nullopt, search));
  // An assertion that stops the test, because the lines below index both entries.
  ASSERT_EQ(got.not_json.size(), 2u);
  EXPECT_EQ(got.not_json[0].path, config / "settings.json");
  EXPECT_EQ(got.not_json[0].names, std::vector<std::string>{"ov-linker"});
  EXPECT_EQ(got.not_json[1].names, search);  // "\u" could spell any name
}

// Something that exists but cannot be read must not pass for a missing file, as a name could then
// be overlooked. The answer is Unreadable with the exact path. The fifo has no writer, so a reader
// that simply opened it and waited would hang this test.
TEST(PluginGate, UnreadableThingsInTheFilesPlaces) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> arrange;  // gives the path reported
  };
  const std::vector<Case> cases = {
      {"fifo settings", [](const fs::path& c) {
         ::mkfifo((c / "settings.json").c_str(), 0600);
         return c / "settings.json";
       }},
      {"folder installed list", [](const fs::path& c) {
         fs::create_directories(c / "plugins" / "installed_plugins.json");
         return c / "plugins" / "installed_plugins.json";
       }},
      {"too big", [](const fs::path& c) {
         // The two braces and kMaxBytes - 1 spaces make kMaxBytes + 1 bytes, one over the limit.
         // The text is valid JSON, so only its size can be the reason for the refusal.
         write_file(c / "settings.local.json", "{}" + std::string(cf::kMaxBytes - 1, ' '));
         return c / "settings.local.json";
       }},
      {"bad skill manifest", [](const fs::path& c) {
         // A skill's manifest is treated more strictly than a settings file: broken JSON here
         // makes the whole answer Unreadable instead of an entry in not_json.
         fs::create_directories(c / "skills" / "s" / ".claude-plugin");
         write_file(c / "skills" / "s" / ".claude-plugin" / "plugin.json", "{");
         return c / "skills" / "s" / ".claude-plugin" / "plugin.json";
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets its own numbered folder, so the bad entry of an earlier case cannot be the
    // one reported.
    const fs::path config = tmp / std::to_string(n++);
    fs::create_directories(config);
    const fs::path bad = c.arrange(config);
    const auto got = cf::installed(config, std::nullopt, {"ov-image"});
    ASSERT_TRUE(std::holds_alternative<cf::Unreadable>(got)) << c.what;
    EXPECT_EQ(std::get<cf::Unreadable>(got).path, bad) << c.what;
  }
  // Exactly 1 MiB is read.
  write_file(tmp / "edge.json", "{}" + std::string(cf::kMaxBytes - 2, ' '));
  // Two braces and kMaxBytes - 2 spaces come to kMaxBytes, so the limit itself is still allowed.
  EXPECT_TRUE(cf::read_small(tmp / "edge.json"));
}

// Comments, a byte order mark and one comma before a closing bracket are forgiven. An unclosed
// comment, a comma with no element before it and bytes that are not UTF-8 are not.
TEST(PluginGate, LenientJson) {
  struct Case {
    std::string text;
    bool json;
  };
  const std::vector<Case> cases = {
      {"{\"a\": [1, 2,],}", true},
      {"\xEF\xBB\xBF{\"a\": 1}", true},
      {"{\"a\": 1, // c\n}", true},
      {"{\"a\": \"// not a comment, \"}", true},
      {"{\"a\": 1 /* c */, }", true},
      {"{\"a\": 1 /* open", false},
      {"[,]", false},
      {"{\"a\": \"\xFF\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cf::lenient_json(c.text).has_value(), c.json) << c.text;
  // Checks the parsed content too: the "//" inside the string must survive while the real comment
  // and both trailing commas go.
  EXPECT_EQ(cf::lenient_json("{\"a\": \"x // y\", /*z*/ \"b\": [1,],}").value(),
            nlohmann::json::parse(R"({"a": "x // y", "b": [1]})"));
}

// The folder is built up step by step, and each answer rests on the files written before it, so
// the order of the writes matters.
TEST(PluginGate, ManagedSettings) {
  TempDir tmp;
  EXPECT_EQ(cf::forbidding(tmp / "missing"), cf::Forbidding(cf::Nothing{}));
  const fs::path m = tmp / "managed";
  fs::create_directories(m / "managed-settings.d");
  // The value is the text "true" and not the boolean, so it does not forbid anything.
  write_file(m / "managed-settings.json", R"({"disableSideloadFlags": "true"})");
  EXPECT_EQ(cf::forbidding(m), cf::Forbidding(cf::Nothing{}));
  write_file(m / "managed-settings.d" / "10-a.json", R"({"allowManagedModsOnly": true})");
  // A later file that says false does not take back the true of 10-a.json; the answer still names
  // 10-a.json.
  write_file(m / "managed-settings.d" / "20-b.json", R"({"allowManagedModsOnly": false})");
  // An entry named only ".json" is passed over, so its broken text changes nothing.
  write_file(m / "managed-settings.d" / ".json", "not json");
  EXPECT_EQ(cf::forbidding(m),
            cf::Forbidding(cf::Forbidden{"allowManagedModsOnly in " + (m / "managed-settings.d" / "10-a.json").string()}));
  // A folder in the place of a settings file makes the answer Unreadable, even though 10-a.json
  // still forbids.
  fs::create_directories(m / "managed-settings.d" / "05-x.json");
  EXPECT_EQ(cf::forbidding(m), cf::Forbidding(cf::Unreadable{m / "managed-settings.d" / "05-x.json"}));
}

// The session's own variable comes first, and of repeated entries the last one wins. An empty
// value leads to the default under home and not to the runner's own "/own", which is used only
// when the session does not set the variable at all.
TEST(PluginGate, ConfigFolder) {
  const fs::path home = "/home/u";
  EXPECT_EQ(cf::config_dir({{"CLAUDE_CONFIG_DIR", "/a"}, {"CLAUDE_CONFIG_DIR", "/b"}}, "/own", home), "/b");
  EXPECT_EQ(cf::config_dir({{"CLAUDE_CONFIG_DIR", ""}}, "/own", home), home / ".claude");
  EXPECT_EQ(cf::config_dir({}, "/own", home), "/own");
  EXPECT_EQ(cf::config_dir({}, std::nullopt, home), home / ".claude");
}

// Asking for the version means running a program, so gate_inputs leaves it out when the agent, the
// switch or the connection already rules the plugin out. The counter shows whether the probe was
// called.
TEST(PluginGate, NothingIsGatheredForAPluginThatCannotPass) {
  TempDir tmp;
  auto switches = std::make_shared<SwitchCell>(Switches{{"linker", false}});
  auto p = Plugins::create(std::nullopt, tmp / "plugins", tmp.path(), switches, {});
  std::atomic<int> probes{0};
  p->version_probe = [&](const std::string&) -> std::optional<std::string> {
    ++probes;
    return "2.1.299 (Claude Code)";
  };
  // Points to a folder that does not exist, so the managed settings of the machine running the
  // test play no part.
  p->managed_dir = (tmp / "managed").string();
  Session codex{"codex", "/bin/codex", {}, std::nullopt};
  Session claude{"claude", "/bin/claude", {}, std::nullopt};
  EXPECT_FALSE(p->gate_inputs(kRecords[0], codex).version);
  EXPECT_FALSE(p->gate_inputs(kRecords[2], claude).version);  // switched off
  EXPECT_FALSE(p->gate_inputs(kRecords[4], claude).version);  // no connection
  EXPECT_EQ(probes.load(), 0);
  // The first row is on, needs no connection and gets a Claude session, so this is the first call
  // that reaches the probe.
  EXPECT_EQ(p->gate_inputs(kRecords[0], claude).version, (Version{2, 1, 299}));
  EXPECT_EQ(probes.load(), 1);
}

}  // namespace
}  // namespace ombrel_runner::plugins
