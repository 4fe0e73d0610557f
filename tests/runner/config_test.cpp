// Session types and the catalog.
#include "runner/launch/config.hpp"

#include <gtest/gtest.h>

namespace ombrel_runner::config {
namespace {

// Pins the built-in session types, the shells of each system, argument substitution, the
// classifiers and the catalog rows. Several cases start from builtin_session_types(), reduce a
// list to its ids with ids() and compare it in order, so adding, dropping or moving a type fails
// here. by_id() picks out one type whose fields are then checked. The catalog cases follow the
// definitions through catalog_for_grants, which filters by right, and session_type_catalog, which
// leaves out disabled types and derives the flags of each row.
std::vector<std::string> ids(const std::vector<SessionTypeDef>& types) {
  std::vector<std::string> out;
  for (const auto& t : types) out.push_back(t.id);
  return out;
}

// The result points into the caller's vector, which must outlive it. An unknown id throws, so a
// missing type ends the test at once.
const SessionTypeDef& by_id(const std::vector<SessionTypeDef>& types, std::string_view id) {
  for (const auto& t : types)
    if (t.id == id) return t;
  throw std::runtime_error("no such type");
}

TEST(ConfigBuiltins, SevenTypesInOrderAllEnabled) {
  const auto types = builtin_session_types();
  EXPECT_EQ(ids(types), (std::vector<std::string>{"claude", "codex", "ssh", "ssh-screen", "zsh", "bash", "fish"}));
  for (const auto& t : types) EXPECT_TRUE(t.enabled) << t.id;

  const auto& claude = by_id(types, "claude");
  EXPECT_EQ(claude.args, (std::vector<std::string>{"--session-id", "{session_id}"}));
  // A fork runs under its own {session_id} and names the session it came from through
  // {prior_session_id}; swapping the two would resume the wrong one.
  EXPECT_EQ(*claude.fork_args, (std::vector<std::string>{"--session-id", "{session_id}", "--fork-session",
                                                         "--resume", "{prior_session_id}"}));
  EXPECT_EQ(claude.env, (EnvPairs{{"CLAUDE_CODE_DISABLE_AGENT_VIEW", "1"}}));
  const auto& codex = by_id(types, "codex");
  // session_switch is optional. This is an explicit false, not the unset value that fish has in
  // the PerSystem case.
  EXPECT_EQ(codex.session_switch, false);
  EXPECT_EQ(*codex.resume_args, (std::vector<std::string>{"--no-daemon", "resume", "{session_id}"}));
  const auto& screen = by_id(types, "ssh-screen");
  EXPECT_EQ(screen.trailing_args, (std::vector<std::string>{"tmux", "new", "-A", "-s", "{screen_session}"}));
  ASSERT_EQ(screen.params.size(), 4u);
  EXPECT_EQ(screen.params[2], (ParamSpec{"host", true, ParamKind::Host}));
}

TEST(ConfigShells, PerSystem) {
  EXPECT_EQ(ids(shells_on(HostOs::Linux)), (std::vector<std::string>{"bash", "zsh", "fish"}));
  EXPECT_EQ(ids(shells_on(HostOs::Windows)), (std::vector<std::string>{"pwsh", "powershell", "cmd"}));
  const auto fish = shells_on(HostOs::MacOs)[2];
  EXPECT_EQ(fish.program, "fish");
  EXPECT_EQ(fish.args, std::vector<std::string>{"-l"});
  EXPECT_FALSE(fish.session_switch.has_value());
  EXPECT_TRUE(shells_on(HostOs::Windows)[2].args.empty());
}

TEST(ConfigSubstitute, WholeArgumentsOnly) {
  const std::vector<std::string> args = {"--session-id", "{session_id}", "x{session_id}", "{screen_session}",
                                         "{prior_session_id}", "{cwd}"};
  // A placeholder is replaced only when it is the whole argument, so "x{session_id}" stays as it
  // is. The screen name is built from the id, "abc" giving "ombrel-abc". An empty prior id leaves
  // an empty argument in its place instead of shortening the list.
  EXPECT_EQ(substitute(args, "abc", "", "/w"),
            (std::vector<std::string>{"--session-id", "abc", "x{session_id}", "ombrel-abc", "", "/w"}));
}

TEST(ConfigClassifiers, HistoryKindAndAgent) {
  const auto types = builtin_session_types();
  for (const auto& t : types)
    EXPECT_EQ(has_own_session_history(t), t.id == "claude" || t.id == "codex") << t.id;
  // The placeholder counts here even inside a longer argument, although substitute() would leave
  // such an argument unchanged.
  SessionTypeDef custom;
  custom.args = {"--id=x{session_id}"};
  EXPECT_TRUE(has_own_session_history(custom));

  for (auto name : {"pwsh", "cmd", "shell", "fish", "zsh"}) EXPECT_EQ(program_kind(name), ProgramKind::Shell) << name;
  // The name must match exactly: a path or another letter case falls to Other.
  EXPECT_EQ(program_kind("/bin/zsh"), ProgramKind::Other);
  EXPECT_EQ(program_kind("Claude"), ProgramKind::Other);
  EXPECT_EQ(program_kind("codex"), ProgramKind::Agent);

  EXPECT_EQ(agent_of({}, "claude"), "claude");
  EXPECT_EQ(agent_of({}, "codex"), "codex");
  EXPECT_EQ(agent_of({}, "zsh"), std::nullopt);
  SessionTypeDef bare;
  // With no definitions the name alone decides. Once a definition with that id is given, its
  // content decides, and one without arguments is no agent.
  bare.id = "claude";
  EXPECT_EQ(agent_of({bare}, "claude"), std::nullopt);
}

TEST(ConfigCatalog, GrantsFilter) {
  const auto types = builtin_session_types();
  EXPECT_EQ(ids(catalog_for_grants(types, Grants::none())),
            (std::vector<std::string>{"claude", "codex", "zsh", "bash", "fish"}));
  EXPECT_EQ(ids(catalog_for_grants(types, Grants{.can_ssh_terminal = true})), ids(types));
  // A type asking for a grant that is not known stays hidden even when every right is held.
  SessionTypeDef odd;
  odd.id = "odd";
  odd.grant = "other";
  EXPECT_TRUE(catalog_for_grants({odd}, Grants::all()).empty());
}

TEST(ConfigCatalog, Rows) {
  auto types = builtin_session_types();
  // Index 4 follows the order pinned above. The grants filter does not look at enabled, so 7 types
  // remain, while the catalog drops zsh and has 6 rows.
  types[4].enabled = false;  // zsh
  EXPECT_EQ(catalog_for_grants(types, Grants::all()).size(), 7u);
  const auto rows = session_type_catalog(types);
  ASSERT_EQ(rows.size(), 6u);

  struct Want {
    const char* id;
    bool resumable, forkable, grabbable, renamable, needs_params, reattaches, compact;
  };
  const Want want[] = {
      {"claude", true, true, true, false, false, false, true},
      {"codex", true, true, true, false, false, false, false},
      {"ssh", true, false, false, true, true, false, false},
      {"ssh-screen", true, false, false, true, true, true, false},
      {"bash", false, false, false, true, false, false, false},
      {"fish", false, false, false, true, false, false, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(r.id, want[i].id);
    EXPECT_EQ(r.resumable, want[i].resumable) << r.id;
    EXPECT_EQ(r.forkable, want[i].forkable) << r.id;
    EXPECT_EQ(r.grabbable, want[i].grabbable) << r.id;
    EXPECT_EQ(r.renamable, want[i].renamable) << r.id;
    EXPECT_EQ(r.needs_params, want[i].needs_params) << r.id;
    EXPECT_EQ(r.reattaches, want[i].reattaches) << r.id;
    EXPECT_EQ(r.takes_compact_at, want[i].compact) << r.id;
  }
  EXPECT_EQ(rows[3].params.back(), (ombrel_proto::ParamInfo{"screen", "screen", false}));
  SessionTypeDef unlabeled;
  unlabeled.id = "mine";
  // A type without a label shows its id.
  EXPECT_EQ(catalog_row(unlabeled)->label, "mine");
}

}  // namespace
}  // namespace ombrel_runner::config
