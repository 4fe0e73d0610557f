// Taking back agent files of earlier versions: the allow-rule cut with every
// other byte kept (compared by Python's json with the expected document), the
// skills and Codex rules that are ours and those that are not, links left
// alone, the uninstall refusals, and the command run as a program with a
// temporary HOME.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "runner/agent_message/allow_rule.hpp"
#include "runner/agent_message/removal.hpp"
#include "support.hpp"

namespace ombrel_runner::agent_message {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The rule as it reads once the JSON string is decoded, without its quotes. The inputs below spell
// the same text out by hand, so a change here has to be made in each of them too.
constexpr const char* kBash = "Bash(ombrel-bus:*)";

// Each case compares the whole result, so a single space or newline too many or too few in the new
// text fails it. The result is one of three kinds: a new text, nothing to change, or a reason for
// leaving the file as it is.
TEST(AgentFiles, AllowRuleCut) {
  struct Case {
    const char* what;
    std::string text;
    Cut cut;
  };
  // What goes with the rule depends on its place. As the first of two it takes the comma and the
  // spaces after it, so `["rule",  "Read"]` becomes `["Read"]`. As the last it takes the comma and
  // line break before it, while the line break in front of the bracket stays. As the only element
  // it leaves a bare `[]`. The same text under `deny` is left in place, even when it comes earlier
  // in the file than the one under `allow`.
  const std::vector<Case> cases = {
      {"only element, several lines", "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ombrel-bus:*)\"\n    ]\n  }\n}\n",
       NewText{"{\n  \"permissions\": {\n    \"allow\": []\n  }\n}\n"}},
      {"last after Read", "{\"permissions\":{\"allow\":[\"Read\",\n \"Bash(ombrel-bus:*)\"\n]}}",
       NewText{"{\"permissions\":{\"allow\":[\"Read\"\n]}}"}},
      {"first of two", "{\"permissions\":{\"allow\":[\"Bash(ombrel-bus:*)\",  \"Read\"]}, \"x\": 1}",
       NewText{"{\"permissions\":{\"allow\":[\"Read\"]}, \"x\": 1}"}},
      {"deny first, then allow",
       "{\"permissions\":{\"deny\":[\"Bash(ombrel-bus:*)\"],\"allow\":[\"Bash(ombrel-bus:*)\",\"A\"]}}",
       NewText{"{\"permissions\":{\"deny\":[\"Bash(ombrel-bus:*)\"],\"allow\":[\"A\"]}}"}},
      {"only in deny", "{\"permissions\":{\"deny\":[\"Bash(ombrel-bus:*)\"]}}", NothingToChange{}},
      {"comment", "{\n// mine\n\"permissions\":{\"allow\":[\"Bash(ombrel-bus:*)\"]}}", NotCut{"settings.json is not JSON"}},
      {"escaped differently", "{\"permissions\":{\"allow\":[\"Bash(ombrel-bus:\\u002a)\"]}}",
       NotCut{"the rule is not at a spot that can be cut out"}},
  };
  for (const auto& c : cases) EXPECT_EQ(without_allow_rule(c.text, kBash), c.cut) << c.what;
}

// The two paths are built from `tmp`, so it has to stay the first member: members are initialised
// in the order they are declared.
struct Homes {
  TempDir tmp;
  fs::path claude = tmp / ".claude";
  fs::path codex = tmp / ".codex";
  // Makes folders but no files, so each test decides which settings, skills and rules exist.
  Homes() {
    fs::create_directories(claude / "skills" / "ombrel-vask");
    fs::create_directories(codex / "skills" / "ombrel-vask");
    fs::create_directories(codex / "rules");
  }
};

// Names ombrel-bus and no other program. That is enough for the Claude skill to be taken back,
// while the Codex skill with the same text goes only when the switch is on.
const std::string kSkill = "---\nname: ombrel-vask\ndescription: reach the bus with ombrel-bus\n---\n";

// One call meets files that are ours beside lookalikes, and the checks then go through what is
// left on disk, the settings file's mode and the log.
TEST(AgentFiles, TakeBackRemovesOnlyWhatIsOurs) {
  Homes h;
  ombrel_test::LogCapture log;
  // Two rules of ours stand side by side at the end of the list, so both have to go along with the
  // comma after "Read". The `env` entry and the empty `deny` list are there to show that the rest
  // of the file is kept.
  const std::string settings =
      "{\n  \"env\": {\"KEY\": \"secret\"},\n  \"permissions\": {\n    \"allow\": [\n      \"Read\",\n"
      "      \"Bash(ombrel-bus:*)\",\n      \"PowerShell(ombrel-bus:*)\"\n    ],\n    \"deny\": []\n  }\n}\n";
  write_file(h.claude / "settings.json", settings);
  ::chmod((h.claude / "settings.json").c_str(), 0600);
  write_file(h.claude / "skills" / "ombrel-vask" / "SKILL.md", kSkill);
  write_file(h.codex / "skills" / "ombrel-vask" / "SKILL.md", kSkill);  // names only ombrel-bus
  // The install folder is never created: it matters here as a path, which has a space in it, in
  // the rule's file name and text.
  const fs::path install = h.tmp / "apps" / "Ombrel Vask";
  // Ours on all counts: the file name derived from the program's path, the marker line, and the
  // path of this install in the text.
  write_file(h.codex / "rules" / codex_rule_file(install / "ombrel-bus"),
             "# Managed by Ombrel Vask\nallow " + (install / "ombrel-bus").string() + "\n");
  // Holds the path of this install but not the marker, and has another file name, so it has to
  // stay.
  write_file(h.codex / "rules" / "ombrel.rules", "no marker " + (install / "ombrel-bus").string());
  // Carries the marker, but for a program in another folder. Another install's rule has to outlive
  // the removal of this one.
  write_file(h.codex / "rules" / codex_rule_file(h.tmp / "other" / "ombrel-bus"),
             "# Managed by Ombrel Vask\nallow " + (h.tmp / "other" / "ombrel-bus").string() + "\n");
  // The last argument is the switch for the Codex skill that names ombrel-bus; it is off here and
  // turned on at the end of the test.
  take_back_at(install, h.claude, h.codex, false);

  EXPECT_FALSE(fs::exists(h.claude / "skills" / "ombrel-vask"));
  EXPECT_TRUE(fs::exists(h.codex / "skills" / "ombrel-vask" / "SKILL.md"));  // switch off: stays
  EXPECT_FALSE(fs::exists(h.codex / "rules" / codex_rule_file(install / "ombrel-bus")));
  EXPECT_TRUE(fs::exists(h.codex / "rules" / "ombrel.rules"));
  EXPECT_TRUE(fs::exists(h.codex / "rules" / codex_rule_file(h.tmp / "other" / "ombrel-bus")));
  const std::string cut = read_file(h.claude / "settings.json");
  // The line break and four spaces before the closing bracket belong to the list, not to the
  // rules, so they are still there after the cut.
  EXPECT_EQ(cut, "{\n  \"env\": {\"KEY\": \"secret\"},\n  \"permissions\": {\n    \"allow\": [\n      \"Read\"\n"
                 "    ],\n    \"deny\": []\n  }\n}\n");
  // A file written anew takes the mode it is created with, so the owner-only mode set above has to
  // be carried over on purpose. The mask leaves just the nine read, write and execute bits to
  // compare.
  EXPECT_EQ(fs::status(h.claude / "settings.json").permissions() & fs::perms::all, fs::perms(0600));
  // A second parser judges the result by value, so the key order and spacing do not count here.
  // The path is appended without quotes, so the temporary folder's path must hold no spaces.
  const std::string py = "python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); "
                         "print(a == {\"env\":{\"KEY\":\"secret\"},\"permissions\":{\"allow\":[\"Read\"],\"deny\":[]}})' ";
  // The deleter closes the pipe and waits for the child, also when an assertion below leaves the
  // test early.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen((py + (h.claude / "settings.json").string()).c_str(), "r"), ::pclose);
  char buf[16] = {};
  // Fails when Python prints nothing on its standard output, for instance when it is not installed
  // or cannot parse the file.
  ASSERT_TRUE(std::fgets(buf, sizeof buf, p.get()));
  EXPECT_EQ(std::string(buf), "True\n");
  for (const auto& e : fs::directory_iterator(h.claude))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);  // no temporary left
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("claude settings: the sidecar's allow rules removed") != std::string::npos;
  }));
  // With the switch on, the Codex skill naming ombrel-bus goes too.
  remove_stale_codex_skill(h.codex, true);
  EXPECT_FALSE(fs::exists(h.codex / "skills" / "ombrel-vask"));
}

// Here the switch is on, yet everything stays: a link, settings that are not strict JSON, and a
// skill written by the user.
TEST(AgentFiles, LinksCommentsAndForeignFilesStay) {
  Homes h;
  ombrel_test::LogCapture log;
  // The fixture made a real folder at this place, and a link cannot be created under a name that
  // is taken.
  fs::remove_all(h.claude / "skills" / "ombrel-vask");
  fs::create_directories(h.tmp / "real");
  write_file(h.tmp / "real" / "SKILL.md", kSkill);
  // The text behind the link is the one removed in the test above, so being a link is what spares
  // it.
  fs::create_directory_symlink(h.tmp / "real", h.claude / "skills" / "ombrel-vask");
  const std::string commented = "{\n// mine\n\"permissions\":{\"allow\":[\"Bash(ombrel-bus:*)\"]}}";
  write_file(h.claude / "settings.json", commented);
  // Mentions a program's name in a text of the user's own, without the header that the skill above
  // has. A mention alone must not be enough to remove it.
  write_file(h.codex / "skills" / "ombrel-vask" / "SKILL.md", "# my own skill mentioning ombrel-agent-reply\n");
  take_back_at(std::nullopt, h.claude, h.codex, true);
  EXPECT_TRUE(fs::exists(h.tmp / "real" / "SKILL.md"));
  // Compared as raw bytes: a file that cannot be parsed must not be rewritten, not even with the
  // same meaning.
  EXPECT_EQ(read_file(h.claude / "settings.json"), commented);
  EXPECT_TRUE(fs::exists(h.codex / "skills" / "ombrel-vask" / "SKILL.md"));
  const auto lines = log.lines();
  const auto has = [&](const std::string& t) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(t) != std::string::npos; });
  };
  // The path logged is that of the link, not of the folder it points to. The closing quote is left
  // out of the text looked for.
  EXPECT_TRUE(has("a link: not followed, left alone path=\"" + (h.claude / "skills" / "ombrel-vask").string()));
  EXPECT_TRUE(has("claude settings: the sidecar's allow rule not removed"));
  EXPECT_TRUE(has("why=\"settings.json is not JSON\""));
}

// An empty result means the uninstall may go on; otherwise the result is the text of the refusal.
TEST(AgentFiles, UninstallRefusals) {
  EXPECT_EQ(uninstall_refusal("/home/u/apps/x", std::nullopt), "this account has no home folder");
  EXPECT_EQ(uninstall_refusal("/opt/x", fs::path("/home/u")),
            "/opt/x is not under the home of the account this runs as (/home/u): another account's uninstall");
  // `/home/user2/x` begins with the same letters as `/home/u` but is not inside it, so the
  // comparison has to go by whole path parts.
  EXPECT_EQ(uninstall_refusal("/home/user2/x", fs::path("/home/u")).has_value(), true);
  // A slash at the end of the home path must not turn a folder inside it into one outside.
  EXPECT_EQ(uninstall_refusal("/home/u/apps/x", fs::path("/home/u/")), std::nullopt);
  EXPECT_EQ(uninstall_refusal("C:/x", fs::path("C:")), "the home of the account this runs as is a drive's root (C:)");
}

// Runs the built program twice, first from inside the temporary home and then from where it was
// built, and reads what it prints.
TEST(AgentFiles, TheCommandAsAProgram) {
  TempDir tmp;
  // The link leads to the running test binary, so the program has to be built into the same folder
  // as the tests.
  const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "runner-remove-agent-files";
  const fs::path home = tmp / "home";
  fs::create_directories(home / ".claude" / "skills" / "ombrel-vask");
  write_file(home / ".claude" / "skills" / "ombrel-vask" / "SKILL.md", kSkill);
  write_file(home / ".claude" / "settings.json", "{\"permissions\": {\"allow\": [\"Bash(ombrel-bus:*)\", \"X\"]}}");
  // The program must live under the account's home: a copy of it there.
  fs::create_directories(home / "bin");
  fs::copy_file(tool, home / "bin" / "runner-remove-agent-files");
  fs::permissions(home / "bin" / "runner-remove-agent-files", fs::perms::owner_all);
  // The two variables are unset so that values from the environment of whoever runs the tests
  // cannot lead the program to folders outside the temporary home. The error output joins the
  // standard output because popen reads just the latter.
  const std::string cmd = "env -u CLAUDE_CONFIG_DIR -u CODEX_HOME HOME='" + home.string() + "' OMBREL_HOME='" +
                          (tmp / "state").string() + "' '" + (home / "bin" / "runner-remove-agent-files").string() +
                          "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p.get())) out += buf;
  EXPECT_NE(out.find("agent files: done"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home / ".claude" / "skills" / "ombrel-vask"));
  EXPECT_EQ(read_file(home / ".claude" / "settings.json"), "{\"permissions\": {\"allow\": [\"X\"]}}");
  // Run from outside the home: refused, nothing changed.
  const std::string outside =
      "HOME='" + home.string() + "' OMBREL_HOME='" + (tmp / "state").string() + "' '" + tool.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> q(::popen(outside.c_str(), "r"), ::pclose);
  // Without this, text from the first run could be taken for that of the second.
  out.clear();
  while (std::fgets(buf, sizeof buf, q.get())) out += buf;
  EXPECT_NE(out.find("agent files left alone: "), std::string::npos) << out;
}

}  // namespace
}  // namespace ombrel_runner::agent_message
