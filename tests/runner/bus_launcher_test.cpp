// How the bus starts the Codex program and whether a message fits a batch
// launch's command line: the extensions, npm's command shim (recognised in
// both line-break forms, refused with unsafe script paths), the node beside
// the shim, the UTF-16 lengths against Python's, and the budget's edge.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "command_output.hpp"
#include "runner/bus/launcher.hpp"
#include "support.hpp"

namespace ombrel_runner::bus::launcher {
namespace {

namespace fs = std::filesystem;
using ombrel_runner::test::TempDir;
using ombrel_runner::test::write_file;

// Checks how a path to codex becomes a Direct, Node or Batch launch, and by how many UTF-16 units
// a Batch launch exceeds the command line budget. The same shim text serves three times: as input
// to npm_script, as a file on disk for resolve_launch, and as the batch text that line_len and
// over_by measure. The length tests go from single characters to single arguments, then to the
// whole command line and to the expanded lines of the batch file. Expected lengths also depend on
// the COMSPEC environment variable, so tests that reach it fix it first.
constexpr std::string_view kRel = "node_modules\\@openai\\codex\\bin\\codex.js";

// Joins the constants around the given script path and ends with a line feed. With crlf a carriage
// return goes before each line feed, which gives the other line-break form of the same text.
std::string shim(std::string_view rel, bool crlf = false) {
  std::string text = std::string(kShimTemplate) + std::string(kShimStart) + std::string(rel) + std::string(kShimEnd) + "\n";
  if (!crlf) return text;
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A byte added to or lost from these constants shows up here first, rather than as a shim that is
// no longer recognised.
TEST(BusLauncher, TheHandWrittenShimHasItsFixedSizes) {
  EXPECT_EQ(kShimTemplate.size(), 205u);
  EXPECT_EQ(kShimStart.size(), 75u);
  EXPECT_EQ(kShimEnd.size(), 4u);
}

// Case is ignored, and only the last path component counts: "x.cmd/" and "a.cmd/.." end in
// something other than a batch name. A bare ".cmd" is a name without an extension.
TEST(BusLauncher, ExtensionsDecideBatchAndExe) {
  struct Case {
    const char* path;
    bool batch;
    bool exe;
  } cases[] = {
      {"codex.cmd", true, false},   {"/x/CODEX.CMD", true, false}, {"a/b.Bat", true, false},
      {".cmd", false, false},       {"/x/.cmd", false, false},     {"codex", false, false},
      {"codex.cmdx", false, false}, {"x.cmd/", false, false},      {"node.exe", false, true},
      {"/p/NODE.EXE", false, true}, {"/p/node", false, false},     {"a.cmd/..", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_batch(c.path), c.batch) << c.path;
    EXPECT_EQ(is_exe(c.path), c.exe) << c.path;
  }
}

TEST(BusLauncher, NpmShimsAreRecognisedOnlyWithASafeScriptPath) {
  EXPECT_EQ(npm_script(shim(kRel)), std::string(kRel));
  EXPECT_EQ(npm_script(shim(kRel, true)), std::string(kRel));
  EXPECT_EQ(npm_script(shim(kRel) + "\n\r\n\n"), std::string(kRel));
  // Refused are parent steps, empty components, a separator at either end, characters with a
  // meaning in batch files or paths, and control characters, C1 ones included. The literals are
  // split after the hex escapes because the "b" that follows would otherwise be read as another
  // hex digit.
  const char* refused[] = {"..\\codex.js", "a\\..\\b.js", "a\\\\b.js", "\\a.js", "a/", "a%b.js", "a:b.js",
                           "a\"b.js",      "a|b.js",      "",          "a\x01"  "b.js", "a\xc2\x85" "b.js"};
  for (const char* rel : refused) EXPECT_EQ(npm_script(shim(rel)), std::nullopt) << rel;
  EXPECT_EQ(npm_script("@ECHO off\n"), std::nullopt);
  // The template without its last line names no script, so it is no shim either.
  EXPECT_EQ(npm_script(kShimTemplate), std::nullopt);
}

TEST(BusLauncher, TheLaunchFollowsTheFilesFound) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "npm";
  fs::create_directories(dir / "node_modules/@openai/codex/bin");
  write_file(dir / "node_modules/@openai/codex/bin/codex.js", "// script\n");
  write_file(dir / "codex.cmd", shim(kRel), true);
  write_file(dir / "bad.cmd", shim("..\\codex.js"), true);
  write_file(dir / "codex", "#!/bin/sh\n", true);

  // No node.exe beside the shim, and the node on PATH (if any) is no ".exe".
  EXPECT_EQ(resolve_launch((dir / "codex.cmd").string()), Launch(Batch{(dir / "codex.cmd").string(), shim(kRel)}));
  // The same shim now resolves to Node: the interpreter beside it runs the script directly, and
  // the backslashes of the shim's path have become the separators of this file system.
  write_file(dir / "node.exe", "", true);
  EXPECT_EQ(resolve_launch((dir / "codex.cmd").string()),
            Launch(Node{(dir / "node.exe").string(), (dir / "node_modules/@openai/codex/bin/codex.js").string()}));
  // node.exe is present here too, so it is the refused script path alone that keeps this a Batch.
  EXPECT_TRUE(std::holds_alternative<Batch>(resolve_launch((dir / "bad.cmd").string())));
  EXPECT_EQ(resolve_launch((dir / "codex").string()), Launch(Direct{(dir / "codex").string()}));
  // The script gone: the shim itself runs.
  fs::remove(dir / "node_modules/@openai/codex/bin/codex.js");
  EXPECT_TRUE(std::holds_alternative<Batch>(resolve_launch((dir / "codex.cmd").string())));
  // Unreadable as UTF-8: an empty batch text.
  write_file(dir / "raw.bat", "\xff\xfe", true);
  EXPECT_EQ(resolve_launch((dir / "raw.bat").string()), Launch(Batch{(dir / "raw.bat").string(), ""}));
}

TEST(BusLauncher, Utf16LengthsMatchPython) {
  const std::vector<std::string> texts = {"", "abc", "h\xc3\xa9llo", "\xe2\x82\xac 5", "\xf0\x9f\x98\x80 x",
                                          "a\xf0\x90\x80\x80" "b\xe4\xb8\xad"};
  // Each text travels as hex, so the shell never sees its bytes. The "x" in front keeps the empty
  // text as an argument of its own, and h[1:] takes it off again.
  std::string cmd =
      "python3 -c \"import sys\nfor h in sys.argv[1:]: print(len(bytes.fromhex(h[1:]).decode().encode('utf-16-le'))//2)\"";
  std::string want;
  for (const auto& t : texts) {
    cmd += " x";
    for (unsigned char c : t) cmd += fmt::format("{:02x}", c);
    want += std::to_string(utf16_len(t)) + "\n";
  }
  // The compared output carries no final line feed, so the last one is dropped here.
  want.pop_back();
  EXPECT_EQ(test::command_output(cmd), want);
}

TEST(BusLauncher, BatchArgumentLengths) {
  // The second parameter of bat_arg_len is what one percent sign costs. Quoting adds 2: "%" is 2 +
  // 8 = 10 in the command line and 2 + 1 = 3 as text. An empty argument is just its two quotes.
  struct Case {
    std::string arg;
    std::uint64_t in_line;  // percent cost 8
    std::uint64_t in_text;  // percent cost 1
  } cases[] = {
      {"", 2, 2},
      {"queue", 5, 5},
      {"--thread", 8, 8},
      {"a b", 5, 5},
      {"%", 10, 3},
      {"a%b%", 2 + 1 + 8 + 1 + 8, 2 + 4},
      {"a\\\\\"", 2 + 1 + 1 + 1 + 4, 2 + 1 + 1 + 1 + 4},  // a, two backslashes, a quote: the quote counts 4
      {"a\\", 2 + 1 + 1 + 1, 2 + 1 + 1 + 1},              // a trailing backslash is doubled
      {"\xf0\x9f\x98\x80", 2, 2},                         // outside ASCII and C1: unquoted, two units
      {"x\xc2\x90", 2 + 2, 2 + 2},                        // a C1 control: quoted
      {"a/b:c@d", 7, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bat_arg_len(c.arg, 8), c.in_line) << c.arg;
    EXPECT_EQ(bat_arg_len(c.arg, 1), c.in_text) << c.arg;
  }
}

TEST(BusLauncher, TheBudgetIs8191Units) {
  // Direct and Node launches have no such budget, so even 20,000 characters are over by nothing.
  EXPECT_EQ(over_by(Direct{"/usr/bin/codex"}, {std::string(20'000, 'a')}), 0u);
  EXPECT_EQ(over_by(Node{"n", "s"}, {std::string(20'000, 'a')}), 0u);
  // An empty batch file: the command line alone, 31 + 5 + (1 + n).
  const Batch b{"c.cmd", ""};
  // 31 + 5 + 1 + 8154 = 8191 just fits; one more character is over by 1, and 8165 by 11.
  EXPECT_EQ(over_by(b, {std::string(8154, 'a')}), 0u);
  EXPECT_EQ(over_by(b, {std::string(8155, 'a')}), 1u);
  EXPECT_EQ(over_by(b, {std::string(8165, 'a')}), 11u);
}

// Sets or unsets COMSPEC for one scope and puts the earlier state back at its end. The environment
// belongs to the whole process, so nothing else may read or change it meanwhile.
class ComspecScope {
 public:
  explicit ComspecScope(const char* value) {
    // Copied into a string because setenv may invalidate the pointer from getenv. The optional
    // keeps "was unset" apart from "was set to an empty value".
    if (const char* v = std::getenv("COMSPEC")) saved_ = v;
    if (value)
      ::setenv("COMSPEC", value, 1);
    else
      ::unsetenv("COMSPEC");
  }
  ~ComspecScope() {
    if (saved_)
      ::setenv("COMSPEC", saved_->c_str(), 1);
    else
      ::unsetenv("COMSPEC");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(BusLauncher, TheShimsLastLineCountsItsExpansions) {
  const std::string path = "/opt/npm/codex.cmd";  // folder "/opt/npm": length 1 + 8
  const std::uint64_t folder = 9;
  const Batch b{path, shim(kRel)};
  const std::string last = std::string(kShimStart) + std::string(kRel) + std::string(kShimEnd);
  // Plain text of the last line: everything but %COMSPEC%, %_prog%, %dp0% and %*.
  std::uint64_t plain = last.size() - 9 - 7 - 5 - 2;
  const std::vector<std::string> args = {"queue", "--thread", "T", "--message=" + std::string(8000, 'a')};
  // Four arguments have three spaces between them; percent signs cost 1 here because this is the
  // text put in place of %*.
  std::uint64_t arg_text = 3;
  for (const auto& a : args) arg_text += bat_arg_len(a, 1);
  const std::uint64_t dp0 = folder, prog = folder + 9;
  {
    ComspecScope unset(nullptr);
    // line_len gives the length with the arguments counted as 0 and says whether the line uses
    // them; their text is added separately below.
    const auto [len, uses] = line_len(last, b.text, folder, 0);
    EXPECT_TRUE(uses);
    EXPECT_EQ(len, plain + dp0 + prog + 260);
    // The 8000 characters in the message push the sum past kBudget, which this unsigned
    // subtraction needs in order not to wrap.
    EXPECT_EQ(over_by(b, args), plain + dp0 + prog + 260 + arg_text - kBudget);
  }
  {
    ComspecScope set("C:\\Windows\\system32\\cmd.exe");
    // An unset COMSPEC counts as 260; a set one counts its real length, 27 for this path.
    EXPECT_EQ(line_len(last, b.text, folder, 0).first, plain + dp0 + prog + 27);
  }
  // No other line of the shim uses the arguments.
  std::string_view rest = kShimTemplate;
  // Relies on the template ending in a line feed. Without one, nl would be npos, nl + 1 would be
  // 0, and rest would never get shorter.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    EXPECT_FALSE(line_len(rest.substr(0, nl), b.text, folder, 0).second) << rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
}

TEST(BusLauncher, LineLengthsOfReferences) {
  ComspecScope unset(nullptr);
  // Here a is 5 long and B is twice that, so "%b%!" is 10 + 1 = 11, the name matching regardless
  // of case. The variable self refers to itself: its length comes out as five times the "x" plus
  // 260, so the expansion ends.
  const std::string text = "SET a=12345\n  @@set \"B=%a%%a%\"\nSET self=%self%x\n";
  // Argument references count 0 but set uses, so "%1 %*" leaves only its space. "%~dp0" takes the
  // folder length passed in, 7. A substring such as "%a:~1%" counts the full value, which is never
  // too short, and a reference without its closing percent counts as plain text.
  struct Case {
    const char* line;
    std::uint64_t len;
    bool uses;
  } cases[] = {
      {"plain", 5, false},   {"100%%", 4, false},   {"%1 %*", 1, true},      {"%~dp0", 7, false},
      {"%~f0", 260, false},  {"%~nx1", 0, true},    {"%~q", 3, false},       {"x%", 2, false},
      {"%a%", 5, false},     {"%b%!", 11, false},   {"%COMSPEC%", 260, false}, {"%a:~1%", 5, false},
      {"%open", 5, false},   {"%self%", 260 + 5, false},
  };
  for (const auto& c : cases) {
    const auto [len, uses] = line_len(c.line, text, 7, 0);
    EXPECT_EQ(len, c.len) << c.line;
    EXPECT_EQ(uses, c.uses) << c.line;
  }
}

}  // namespace
}  // namespace ombrel_runner::bus::launcher
