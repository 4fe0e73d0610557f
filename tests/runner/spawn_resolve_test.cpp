// Launch resolution over real folders and links.
#include "runner/launch/spawn_resolve.hpp"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "runner/ws/requests/resume_check.hpp"
#include "support.hpp"

namespace ombrel_runner::spawn_resolve {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Checks how a session type, a folder and a parameter list become a program's arguments, folder
// and ids, by calling the resolve functions directly and comparing results and refusal texts.
// Folders and symlinks are real, but the resolved programs are not run. The table of built-in
// types is built once and shared by reference, so a test that changes a type works on its own
// copy. Two tests pick types by position, so the order of that table matters here.
const std::vector<SessionTypeDef>& builtins() {
  static const auto types = config::builtin_session_types();
  return types;
}

// Success gives an empty text, so one comparison also catches a call that was accepted when a
// refusal was expected.
std::string message_of(const auto& result) { return result ? "" : result.error().message(); }

// What realpath(1) says of a path; empty when it fails.
std::string realpath_tool(const std::string& p) {
  // The path goes between single quotes, so it must not hold one itself. With -e every part of the
  // path has to exist, and -- keeps a leading dash from being read as an option.
  std::string cmd = "realpath -e -- '" + p + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(SpawnResolveValidateCwd, AgainstRealpathTool) {
  test::TempDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_directory_symlink(dir / "a/b", dir / "link");
  test::write_file(dir / "file", "x");
  // Four spellings of one folder: direct, through the link, with dot parts and a trailing slash,
  // and with doubled slashes. All must come out as the real path of a/b.
  for (std::string p : {(dir / "a/b").string(), (dir / "link").string(), (dir / "a/./b/../b/").string(),
                        (dir.path().string() + "//a//b")}) {
    auto r = validate_cwd(p);
    ASSERT_TRUE(r) << p << ": " << r.error().message();
    EXPECT_EQ((*r)->string(), realpath_tool(p)) << p;
  }
  // No folder is a valid answer and stays empty, unlike the empty string below, which is refused
  // as not absolute.
  EXPECT_EQ(validate_cwd(std::nullopt).value(), std::nullopt);

  struct Bad {
    std::string cwd, text;
  };
  const std::string missing = (dir / "missing").string();
  const std::string file = (dir / "file").string();
  // Refusals quote the path as it was given, with /./x/.. left in. The NUL row needs explicit
  // lengths: 6 is /tmp, the NUL and x; 23 is the 16 characters before the path, those 6 and the
  // closing quote. Without them both strings would end at the NUL, and the path would be plain
  // /tmp.
  const Bad bad[] = {
      {"relative/path", "cwd must be an absolute path: 'relative/path'"},
      {"", "cwd must be an absolute path: ''"},
      {missing + "/./x/..", "cwd not found: '" + missing + "/./x/..'"},
      {file, "cwd is not a directory: '" + file + "'"},
      {std::string("/tmp\0x", 6), std::string("cwd not found: '/tmp\0x'", 23)},
  };
  for (const auto& b : bad) EXPECT_EQ(message_of(validate_cwd(b.cwd)), b.text);
}

TEST(SpawnResolveResolveSpawn, BuiltinShapes) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string uuid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

  auto claude = resolve_spawn(builtins(), "claude", (dir / "link").string(), std::nullopt, uuid);
  ASSERT_TRUE(claude);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(claude->launch.args, (Args{"--session-id", uuid}));
  EXPECT_EQ(claude->launch.conversation_id, uuid);
  EXPECT_EQ(claude->resume_key, uuid);
  EXPECT_EQ(claude->launch.cwd, fs::canonical(dir / "real"));
  EXPECT_EQ(claude->launch.env, (config::EnvPairs{{"CLAUDE_CODE_DISABLE_AGENT_VIEW", "1"}}));
  EXPECT_EQ(claude->launch.agent, "claude");
  EXPECT_TRUE(claude->launch.keeps_history);
  EXPECT_TRUE(claude->launch.session_switch);
  EXPECT_EQ(claude->launch.cols, 80);
  EXPECT_EQ(claude->launch.rows, 24);
  EXPECT_FALSE(claude->launch.pictures);

  auto codex = resolve_spawn(builtins(), "codex", std::nullopt, std::nullopt, uuid);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->launch.args, Args{"--no-daemon"});
  EXPECT_EQ(codex->launch.conversation_id, std::nullopt);
  EXPECT_EQ(codex->resume_key, std::nullopt);
  EXPECT_FALSE(codex->launch.session_switch);
  EXPECT_EQ(codex->launch.cwd, std::nullopt);

  // The default folder counts only when no cwd was asked for.
  auto zsh = resolve_spawn(builtins(), "zsh", std::nullopt, dir.path().string(), uuid);
  ASSERT_TRUE(zsh);
  EXPECT_EQ(zsh->launch.args, Args{"-il"});
  EXPECT_EQ(zsh->launch.conversation_id, std::nullopt);
  // Unlike codex above, zsh gets a resume key although it has no conversation id.
  EXPECT_EQ(zsh->resume_key, uuid);
  EXPECT_EQ(zsh->launch.cwd, fs::canonical(dir.path()));
  // A bad folder that was asked for is refused; the valid default does not stand in for it.
  EXPECT_EQ(message_of(resolve_spawn(builtins(), "zsh", "rel", dir.path().string(), uuid)),
            "cwd must be an absolute path: 'rel'");

  SessionTypeDef custom;
  custom.id = "tool";
  custom.program = "/opt/tool";
  // {cwd} is filled with the resolved folder, so the link passed below must reach the program as
  // the real path.
  custom.args = {"--in", "{cwd}"};
  auto tool = resolve_spawn({custom}, "tool", (dir / "link").string(), std::nullopt, uuid);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->launch.args, (Args{"--in", fs::canonical(dir / "real").string()}));
}

TEST(SpawnResolveResolveSpawn, Refusals) {
  auto types = builtins();
  types[1].enabled = false;  // codex
  struct Case {
    const char* type;
    const char* text;
  };
  const Case cases[] = {
      {"nope", "unknown session_type: 'nope'"},
      {"codex", "session_type is disabled: 'codex'"},
      {"ssh", "session_type 'ssh' needs parameters — use spawn_with_params"},
  };
  // The folder rel would be refused too, so these texts also prove that the type is judged before
  // the folder.
  for (const auto& c : cases) EXPECT_EQ(message_of(resolve_spawn(types, c.type, "rel", std::nullopt, "u")), c.text);
  EXPECT_EQ(message_of(resolve_spawn_with_params(builtins(), "claude", std::nullopt, std::nullopt, "u", {})),
            "session_type 'claude' takes no parameters");
}

TEST(SpawnResolveResolveSpawnWithParams, SshScreen) {
  auto r = resolve_spawn_with_params(builtins(), "ssh-screen", std::nullopt, std::nullopt, "u",
                                     {{"user", "me"}, {"host", "my.server.example"}, {"port", "2222"}, {"screen", "2"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->launch.program, "ssh");
  // The session name is built from user, host and screen, with dots turned into hyphens: me,
  // my.server.example and 2 give ombrel-me-my-server-example-2. The port is not part of it.
  EXPECT_EQ(r->launch.args, (Args{"-t", "-l", "me", "-p", "2222", "my.server.example", "tmux", "new", "-A", "-s",
                                  "ombrel-me-my-server-example-2"}));
  EXPECT_EQ(r->label, "me@my.server.example:2222");
  // Values come back in the order the type declares them (user, port, host, screen), not in the
  // order given above.
  EXPECT_EQ(r->params, (Params{{"user", "me"}, {"port", "2222"}, {"host", "my.server.example"}, {"screen", "2"}}));
  EXPECT_EQ(r->launch.conversation_id, std::nullopt);
  EXPECT_EQ(r->resume_key, "u");

  struct Name {
    Params given;
    std::string name;
  };
  // Without a user that part drops out, and without a screen the number is 1. A 50-letter host is
  // cut to 40, a host of dots leaves nothing between the two hyphens, and in a--b..c the given
  // hyphens stay while the two dots become one.
  const Name names[] = {
      {{{"user", "me"}, {"host", "my.server.example"}}, "ombrel-me-my-server-example-1"},
      {{{"host", std::string(50, 'h')}}, "ombrel-" + std::string(40, 'h') + "-1"},
      {{{"host", "..."}}, "ombrel--1"},
      {{{"host", "a--b..c"}}, "ombrel-a--b-c-1"},
  };
  for (const auto& n : names) {
    auto rn = resolve_spawn_with_params(builtins(), "ssh-screen", std::nullopt, std::nullopt, "u", n.given);
    ASSERT_TRUE(rn);
    EXPECT_EQ(rn->launch.args.back(), n.name);
  }

  // Started again under its key (a restore or a restart): the same screen
  // session, so tmux attaches to what was left running; the key stays the
  // session's conversation.
  auto again = ws::conn::resolve_same_again(builtins(), "ssh-screen", "u", "", r->params, std::nullopt);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->launch.args, r->launch.args);
  EXPECT_EQ(again->conversation, "u");
  EXPECT_EQ(again->label, r->label);

  auto plain = resolve_spawn_with_params(builtins(), "ssh", std::nullopt, std::nullopt, "u", {{"host", "h"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->launch.args, Args{"h"});
  EXPECT_EQ(plain->label, "h");
}

TEST(SpawnResolveCheckParams, Refusals) {
  struct Case {
    Params given;
    std::string text;  // empty: accepted
  };
  const std::string host255(255, 'a'), host256(256, 'a');
  // Port is read as a number, so +22 and 0022 pass, while 99999999999 gets the ordinary range
  // text; screen is stricter and refuses 07. An unknown name is reported ahead of a bad port, an
  // empty host counts as missing, and a repeated name is judged by its first value, so -second
  // draws no refusal.
  const Case cases[] = {
      {{{"host", "h"}, {"port", "0"}}, "invalid port '0': must be 1..=65535"},
      {{{"host", "h"}, {"port", "65536"}}, "invalid port '65536': must be 1..=65535"},
      {{{"host", "h"}, {"port", "+"}}, "invalid port '+': must be 1..=65535"},
      {{{"host", "h"}, {"port", "80a"}}, "invalid port '80a': must be 1..=65535"},
      {{{"host", "h"}, {"port", "-22"}}, "invalid port '-22': must be 1..=65535"},
      {{{"host", "h"}, {"port", "99999999999"}}, "invalid port '99999999999': must be 1..=65535"},
      {{{"host", "h"}, {"port", "+22"}}, ""},
      {{{"host", "h"}, {"port", "0022"}}, ""},
      {{{"host", "h"}, {"screen", "0"}}, "invalid screen '0': must be a number 1..99"},
      {{{"host", "h"}, {"screen", "07"}}, "invalid screen '07': must be a number 1..99"},
      {{{"host", "h"}, {"screen", "100"}}, "invalid screen '100': must be a number 1..99"},
      {{{"host", "h"}, {"screen", "99"}}, ""},
      {{{"host", "-x@y"}}, "invalid host '-x@y': must not start with '-'"},
      {{{"host", "h"}, {"user", "a@b"}}, "invalid user 'a@b': must not contain '@'"},
      {{{"host", "a b"}}, "invalid host 'a b': allowed characters are letters, digits and . _ - :"},
      {{{"host", "é"}}, "invalid host 'é': allowed characters are letters, digits and . _ - :"},
      {{{"host", host256}}, "invalid host '" + host256 + "': too long"},
      {{{"host", host255}}, ""},
      {{{"port", "x"}, {"bogus", "1"}}, "unknown parameter: 'bogus'"},
      {{{"port", "22"}}, "missing required parameter: 'host'"},
      {{{"host", ""}}, "missing required parameter: 'host'"},
      {{{"port", "x"}}, "invalid port 'x': must be 1..=65535"},  // declared order: port before host
      {{{"host", "first"}, {"host", "-second"}}, ""},
  };
  // Position 3 must stay the type that declares user, port, host and screen.
  const auto& screen = builtins()[3];
  for (const auto& c : cases) {
    auto r = check_params(screen, c.given);
    EXPECT_EQ(r ? "" : r.error().message(), c.text) << (c.given.empty() ? "" : c.given[0].second);
  }
  auto first = check_params(screen, {{"host", "first"}, {"host", "-second"}});
  // Host is third in declared order, so index 2 holds it only if user and port keep their places
  // although they were not given.
  EXPECT_EQ((*first)[2].second, "first");
}

TEST(SpawnResolveResolveResumeAndFork, ShapesAndOrder) {
  test::TempDir dir;
  const std::string cwd = dir.path().string();
  auto claude = resolve_resume(builtins(), "claude", "abc-1", cwd);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->args, (Args{"-r", "abc-1"}));
  EXPECT_EQ(claude->conversation_id, "abc-1");
  EXPECT_EQ(message_of(resolve_resume(builtins(), "claude", "-r", cwd)), "invalid prior_session_id: '-r'");
  // The id refused for claude passes here, because zsh's arguments do not carry it.
  auto zsh = resolve_resume(builtins(), "zsh", "-r", cwd);
  ASSERT_TRUE(zsh);
  EXPECT_EQ(zsh->args, Args{"-il"});
  EXPECT_EQ(zsh->conversation_id, std::nullopt);

  auto fork = resolve_fork(builtins(), "codex", "p1", "fresh", cwd);
  ASSERT_TRUE(fork);
  // The type's ordinary argument stays in front of the fork ones. The fresh id is recorded as the
  // conversation although it is not among codex's arguments.
  EXPECT_EQ(fork->args, (Args{"--no-daemon", "fork", "p1"}));
  EXPECT_EQ(fork->conversation_id, "fresh");
  auto cfork = resolve_fork(builtins(), "claude", "p1", "fresh", cwd);
  EXPECT_EQ(cfork->args, (Args{"--session-id", "fresh", "--fork-session", "--resume", "p1"}));
  EXPECT_EQ(message_of(resolve_fork(builtins(), "zsh", "p1", "fresh", cwd)), "session_type cannot be forked: 'zsh'");

  // Both faults: resume names the folder first, fork the prior id first.
  EXPECT_EQ(message_of(resolve_resume(builtins(), "claude", "-x", "rel")), "cwd must be an absolute path: 'rel'");
  EXPECT_EQ(message_of(resolve_fork(builtins(), "claude", "-x", "f", "rel")), "invalid prior_session_id: '-x'");
}

TEST(SpawnResolveValidSessionId, Forms) {
  // The first character must be a letter or digit; dot, underscore and hyphen are allowed after
  // it.
  for (auto ok : {"a", "0", "a.b_c-d", "ABC123"}) EXPECT_TRUE(valid_session_id(ok)) << ok;
  for (auto bad : {"", "-a", ".a", "_a", "a b", "a/b", "é"}) EXPECT_FALSE(valid_session_id(bad)) << bad;
}

}  // namespace
}  // namespace ombrel_runner::spawn_resolve
