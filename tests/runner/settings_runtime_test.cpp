// Effective settings (the base overlaid with the file) and the live
// settings holder.
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "runner/launch/runner_settings.hpp"
#include "support.hpp"

namespace ombrel_runner::runner_settings {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Returns a pointer into the settings passed in, so it is valid only while they live, or null when
// no type has the id. The tests dereference it unchecked: a type dropped from the result would
// crash the test, not fail an expectation.
const config::SessionTypeDef* find(const EffectiveSettings& e, std::string_view id) {
  for (const auto& t : e.session_types)
    if (t.id == id) return &t;
  return nullptr;
}

// The overlay entries are positional: id, label, program, args, resume_args, enabled. A {} leaves
// that field unset, and the rest of the sidecar keeps its defaults.
SettingsSidecar with(std::vector<SessionTypeOverlay> entries) {
  SettingsSidecar s;
  s.session_types = std::move(entries);
  return s;
}

TEST(SettingsEffective, Overlays) {
  const auto base = config::builtin_session_types();
  auto off = build_effective(base, {}, std::nullopt, with({{"claude", {}, {}, {}, {}, false}}));
  EXPECT_FALSE(find(off, "claude")->enabled);
  // Relies on claude being the first built-in type.
  EXPECT_EQ(find(off, "claude")->args, base[0].args);
  EXPECT_EQ(off.session_types.size(), base.size());

  // Args{} is a list that is present but empty, and it removes the resume arguments. The plain {}
  // in the line for 37 is unset and leaves the base value alone.
  auto no_resume = build_effective(base, {}, std::nullopt, with({{"claude", {}, {}, {}, Args{}, {}}}));
  EXPECT_FALSE(find(no_resume, "claude")->resume_args);
  EXPECT_EQ(build_effective(base, {}, std::nullopt, with({{"claude", {}, {}, {}, {}, {}}})).session_types, base);

  // An unknown id with no program cannot become a new type, so the entry is dropped even though it
  // has a label and arguments.
  EXPECT_EQ(build_effective(base, {}, std::nullopt, with({{"ghost", "Ghost", {}, Args{"a"}, {}, {}}})).session_types,
            base);

  // Entries apply in order. The first creates the type because it names a program; the second
  // finds it there and overlays it, so the two add one type, not two.
  auto custom = build_effective(base, {}, std::nullopt,
                                with({{"tool", {}, "/opt/tool", {}, Args{"r"}, {}},
                                      {"tool", "Tool", {}, Args{"-v"}, Args{"again"}, {}}}));
  ASSERT_EQ(custom.session_types.size(), base.size() + 1);
  const auto& t = custom.session_types.back();
  EXPECT_EQ(t.id, "tool");
  EXPECT_EQ(t.program, "/opt/tool");
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.label, "Tool");
  EXPECT_EQ(t.args, Args{"-v"});
  EXPECT_EQ(t.resume_args, Args{"again"});  // only the second entry's apply
  // The entry that creates a type does not bring its resume_args: "r" is given here, yet none are
  // set.
  auto first_only = build_effective(base, {}, std::nullopt, with({{"tool", {}, "/opt/tool", {}, Args{"r"}, {}}}));
  EXPECT_FALSE(first_only.session_types.back().resume_args);
  EXPECT_FALSE(first_only.session_types.back().session_switch.has_value());
}

TEST(SettingsEffective, BrowseRootsAndDefault) {
  test::TempDir dir;
  fs::create_directories(dir / "base/inner");
  fs::create_directories(dir / "file-root");
  // The expected paths are canonical because the results are compared as resolved paths, and a
  // temporary folder may sit behind a symbolic link.
  const auto base_root = fs::canonical(dir / "base");
  const std::vector<fs::path> roots = {base_root};
  const std::optional<fs::path> base_default = base_root / "inner";

  SettingsSidecar only_default;
  only_default.default_cwd = (dir / "file-root").string();
  // The file's default lies outside the base root, so the base default stays.
  auto e1 = build_effective({}, roots, base_default, only_default);
  EXPECT_EQ(e1.browse.roots, roots);
  EXPECT_EQ(e1.browse.default_cwd, base_root / "inner");

  SettingsSidecar empty_roots = only_default;
  // A present but empty list replaces the base roots with none. Nothing then confines the default,
  // and the folder refused above is accepted.
  empty_roots.browse_roots = std::vector<std::string>{};
  auto e2 = build_effective({}, roots, base_default, empty_roots);
  EXPECT_TRUE(e2.browse.roots.empty());
  EXPECT_EQ(e2.browse.default_cwd, fs::canonical(dir / "file-root"));

  SettingsSidecar bad_root;
  bad_root.browse_roots = std::vector<std::string>{(dir / "missing").string(), (dir / "file-root").string()};
  // A root that does not exist is left out with a warning, and the other one still counts.
  auto e3 = build_effective({}, roots, base_default, bad_root);
  EXPECT_EQ(e3.browse.roots, std::vector<fs::path>{fs::canonical(dir / "file-root")});
  EXPECT_EQ(e3.browse.warnings.size(), 2u);  // the missing root, and the base default outside the new roots
}

TEST(SettingsRuntime, AdoptScopesAndAgentRows) {
  SettingsRuntime rt({}, {}, std::nullopt, 5, true, config::Grants::all(), config::Grants::none());
  EXPECT_EQ(rt.version.load(), 5u);
  EXPECT_EQ(*rt.bus->load(), BusRules{});
  auto rows = rt.agent_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].agent, "claude");
  EXPECT_EQ(rows[1].agent, "codex");
  // Before any lines are set, a row shows the scope of an empty list, while agent_scope gives
  // nothing.
  EXPECT_TRUE(rows[0].passed.empty());
  EXPECT_EQ(rows[0].scope, consent::scope({}));
  EXPECT_EQ(rt.agent_scope("claude"), std::nullopt);

  const std::vector<std::string> claude_lines = {"--allowedTools mcp__ov-connector__ombrel_bus,mcp__plugin_ov-connector_ov-connector__ombrel_bus"};
  rt.set_agents_passed({{"claude", claude_lines}, {"codex", {"OMBREL_BUS=<the session's own credential for the bus>"}}});
  const std::string scope = *rt.agent_scope("claude");
  EXPECT_EQ(scope.size(), 16u);
  EXPECT_EQ(rt.agent_scope("other"), std::nullopt);

  SettingsSidecar s;
  s.version = 9;
  s.bus.mail = false;
  s.plugins["updater"] = PluginSwitch{true};
  s.agents["claude"] = consent::AgentConsent{true, 1, scope, "v1", "me, local"};
  // Consent counts only while its scope matches the agent's current lines. This one does not
  // match, so codex stays unconnected, though its row still reports the consent.
  s.agents["codex"] = consent::AgentConsent{true, 1, "0000000000000000", "v1", "me, local"};
  rt.adopt(s);
  EXPECT_EQ(rt.version.load(), 9u);
  EXPECT_FALSE(rt.bus->load()->mail);
  EXPECT_EQ(*rt.plugins->load(), (PluginMap{{"updater", true}}));
  EXPECT_EQ(*rt.connected->load(), ConnectedSet{"claude"});
  rows = rt.agent_rows();
  EXPECT_TRUE(rows[0].connected);
  EXPECT_FALSE(rows[1].connected);
  EXPECT_EQ(rows[0].passed, claude_lines);
  EXPECT_EQ(rows[1].consent->scope, "0000000000000000");

  // What claude is given changes: its consent stops counting.
  rt.set_agents_passed({{"claude", {"something else"}}});
  // The connected set is worked out again by set_agents_passed itself, with no second adopt.
  EXPECT_TRUE(rt.connected->load()->empty());
}

TEST(SettingsConsent, ScopeAndTold) {
  // SHA-256 of the empty text begins e3b0c44298fc1c14.
  EXPECT_EQ(consent::scope({}), "e3b0c44298fc1c14");
  // SHA-256("a\nb") begins with these 8 bytes.
  EXPECT_EQ(consent::scope({"a", "b"}), ombrel_config_common::sha256_hex("a\nb").substr(0, 16));
  // Joined by newlines, the second list ends in one more newline than the first, so the hashes
  // differ.
  EXPECT_NE(consent::scope({"a", "b"}), consent::scope({"a\nb", ""}));

  EXPECT_EQ(consent::told("  \tthe app\n"), "the app");
  EXPECT_EQ(consent::told(std::string(100, 'x')), std::string(80, 'x'));
  std::string long_one = std::string(150, 'y') + "\n" + std::string(49, 'z');
  EXPECT_EQ(consent::told(long_one), std::string(80, 'y'));
  // C2 85 is one control character, U+0085, and both its bytes go. The literal is split so that
  // the b is not read as another hex digit.
  EXPECT_EQ(consent::told("a\xC2\x85" "b"), "ab");
  // The limit of 80 counts characters, not bytes: one two-byte letter and 79 single-byte ones make
  // 81 bytes.
  EXPECT_EQ(consent::told("\xC3\xA9" + std::string(85, 'e')).size(), 2u + 79u);
}

}  // namespace
}  // namespace ombrel_runner::runner_settings
