// Program lookup, the agents' search path, the start configuration and the
// runner.toml reading, over real folders.
#include "runner/launch/cli.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/temp_env.hpp"
#include "support.hpp"

namespace ombrel_runner::cli {
namespace {

namespace fs = std::filesystem;

using EnvVar = ombrel_test::ScopedEnv;

// Runs in another folder for one scope.
class InFolder {
 public:
  // Saves the old folder before the change, as the member initializer runs ahead of the body. The
  // current folder belongs to the whole process, so an object of this type must be declared after
  // the TempDir it enters: it is then destroyed first, and the process has left the folder before
  // the TempDir ends.
  explicit InFolder(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Asks the system's own shell where a name leads, as a reference for resolve_program. The name is
// pasted into the command unescaped, so it must be a plain word. For an unknown name the shell
// prints nothing and the result is empty.
std::string shell_command_v(const std::string& name) {
  std::string cmd = "sh -c 'command -v " + name + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CliResolveProgram, PathOrderAndShapes) {
  test::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "cwd/bin");
  fs::create_directories(dir / "onlydir/claude");
  test::write_file(dir / "bin/claude", "#!/bin/sh\n", true);
  test::write_file(dir / "cwd/claude", "#!/bin/sh\n", true);
  test::write_file(dir / "cwd/bin/tool", "#!/bin/sh\n", true);
  test::write_file(dir / "bin/plain", "not executable");
  InFolder in(dir / "cwd");

  {
    // Three entries: a missing folder, an empty one and bin. The empty entry comes before bin, so
    // cwd/claude wins over bin/claude and the result stays a bare relative name.
    EnvVar path("PATH", "/nowhere::" + (dir / "bin").string());
    EXPECT_EQ(resolve_program("claude"), "claude");  // the empty entry is the current folder
    // Found although it was written without the executable flag: the lookup does not ask for
    // execute permission.
    EXPECT_EQ(resolve_program("plain"), (dir / "bin/plain").string());
    // A name with a slash is a path from the current folder and skips PATH. The bare "tool" below
    // is missed because cwd/bin is not an entry.
    EXPECT_EQ(resolve_program("bin/tool"), "bin/tool");
    EXPECT_EQ(resolve_program("tool"), std::nullopt);
    EXPECT_EQ(resolve_program((dir / "bin/claude").string()), (dir / "bin/claude").string());
    EXPECT_EQ(resolve_program("./nothing"), std::nullopt);
  }
  {
    // onlydir/claude is a folder, so the search must pass over it to the next entry. The slash
    // ending that entry must not show up doubled in the result.
    EnvVar path("PATH", (dir / "onlydir").string() + ":" + (dir / "bin").string() + "/");
    EXPECT_EQ(resolve_program("claude"), (dir / "bin/claude").string());
  }
  {
    EnvVar path("PATH", std::nullopt);
    EXPECT_EQ(resolve_program("sh"), std::nullopt);
  }
}

TEST(CliResolveProgram, AgreesWithShellOnExecutables) {
  // Names that are separate programs, since for a shell builtin command -v prints the bare name
  // instead of a path.
  for (std::string name : {"sh", "ls", "env", "realpath", "find", "no-such-program-here"}) {
    const auto found = resolve_program(name);
    EXPECT_EQ(found.value_or(""), shell_command_v(name)) << name;
  }
}

TEST(CliEnsureAgentPath, AddsExistingCandidatesOnce) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".local/bin");
  EnvVar h("HOME", home.string());
  const bool has_usr_local = fs::is_directory("/usr/local/bin");
  const bool has_opt = fs::is_directory("/opt/homebrew/bin") || fs::is_directory("/opt/local/bin");
  // The expected strings below spell out the full PATH, so a further candidate folder on the
  // machine would change them.
  if (!has_usr_local || has_opt) GTEST_SKIP() << "needs /usr/local/bin and no /opt candidates";

  {
    // Candidates go in front of the old entries, in their own order. home/bin does not exist yet
    // and is left out.
    EnvVar path("PATH", "/usr/bin:/bin");
    ensure_agent_path();
    EXPECT_STREQ(std::getenv("PATH"), ("/usr/local/bin:" + (home / ".local/bin").string() + ":/usr/bin:/bin").c_str());
  }
  {
    // Both candidates are already present in other spellings, with a trailing and a doubled slash.
    // They count as the same folders, and PATH keeps its text.
    EnvVar path("PATH", "/usr/local/bin/:" + (home / ".local//bin").string());
    ensure_agent_path();
    EXPECT_STREQ(std::getenv("PATH"), ("/usr/local/bin/:" + (home / ".local//bin").string()).c_str());
  }
  {
    fs::create_directories(home / "bin");
    // An unset PATH has no entries: the current folder is never added.
    EnvVar path("PATH", std::nullopt);
    ensure_agent_path();
    EXPECT_STREQ(std::getenv("PATH"),
                 ("/usr/local/bin:" + (home / ".local/bin").string() + ":" + (home / "bin").string()).c_str());
  }
}

TEST(CliForArdu, ShellLastAndHomeRoot) {
  test::TempDir dir;
  fs::create_directories(dir / "bin");
  test::write_file(dir / "bin/claude", "#!/bin/sh\n", true);
  test::write_file(dir / "bin/zsh", "#!/bin/sh\n", true);
  EnvVar path("PATH", (dir / "bin").string());
  EnvVar home("HOME", (dir / "home").string());
  {
    // Without SHELL the last entry falls back to bash, listed even though the only PATH folder
    // holds no bash.
    EnvVar shell("SHELL", std::nullopt);
    const auto r = Resolved::for_ardu();
    std::vector<std::string> ids;
    for (const auto& t : r.session_types) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"claude", "zsh", "shell"}));  // no codex here
    const auto& shell_type = r.session_types.back();
    EXPECT_EQ(shell_type.program, "bash");
    EXPECT_EQ(shell_type.label, "Shell");
    EXPECT_EQ(shell_type.args, std::vector<std::string>{"-il"});
    EXPECT_EQ(r.session_types[0].program, "claude");  // the name, not the found path
    EXPECT_EQ(r.browse_roots, std::vector<fs::path>{dir / "home"});
    EXPECT_EQ(r.default_cwd, std::nullopt);
    EXPECT_EQ(r.monitor_period_ms, 2000u);
    EXPECT_EQ(r.local_grants, config::Grants::all());
    EXPECT_EQ(r.remote_grants, config::Grants::none());
    EXPECT_TRUE(r.transfer);
    EXPECT_FALSE(r.bus_offered);
    EXPECT_FALSE(r.take_over);
  }
  // SHELL is taken as given, with no need for the program to be in PATH.
  EnvVar shell("SHELL", "/bin/fish");
  EXPECT_EQ(Resolved::for_ardu().session_types.back().program, "/bin/fish");
}

TEST(CliUninstallSettings, Files) {
  test::TempDir dir;
  const auto f = dir / "runner.toml";
  // The file is not written yet: a missing file gives the defaults, no folder and bus on, not an
  // error.
  EXPECT_EQ(uninstall_settings(f), (Only{std::nullopt, true}));

  struct Case {
    std::string text;
    std::optional<Only> want;  // none: "does not parse"
  };
  // Unknown keys such as "other" are ignored, while a known key of the wrong type fails with the
  // same message as broken syntax.
  const Case cases[] = {
      {"claude_config_dir = \"/x/.claude\"\nbus = false\nother = 3\n", Only{"/x/.claude", false}},
      {"# nothing\n", Only{std::nullopt, true}},
      {"bus = \"no\"\n", std::nullopt},
      {"claude_config_dir = 7\n", std::nullopt},
      {"bus = \n", std::nullopt},
  };
  for (const auto& c : cases) {
    test::write_file(f, c.text);
    auto r = uninstall_settings(f);
    if (c.want) {
      EXPECT_EQ(r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), f.string() + " does not parse") << c.text;
    }
  }
  // The file has to go before a folder can take its name. A folder exists but cannot be read as
  // text, which is reported apart from a parse failure; only the start of the message is compared,
  // as the reason after it comes from elsewhere.
  fs::remove(f);
  fs::create_directory(f);
  auto folder = uninstall_settings(f);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with(f.string() + " cannot be read: ")) << folder.error();
}

}  // namespace
}  // namespace ombrel_runner::cli
