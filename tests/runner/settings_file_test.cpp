// The settings file: strict reading, the written text, and the file in the
// state root.
#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "runner/launch/runner_settings.hpp"
#include "settings_support.hpp"

namespace ombrel_runner::runner_settings {
namespace {

namespace fs = std::filesystem;

// The exact layout of a default file: unset values appear as null, empty lists are written out,
// and there is no newline at the end. Empty plugin and agent maps leave no key behind.
constexpr std::string_view kDefaultsText = R"({
  "version": 0,
  "browse_roots": null,
  "default_cwd": null,
  "session_types": [],
  "bus": {
    "gates": {
      "internal": "allow",
      "internal_stone": "ask",
      "outbound": "allow",
      "inbound": "allow",
      "inbound_stone": "deny",
      "stone_internal": "ask"
    },
    "rules": [],
    "mail": true
  }
})";

// Leaves out "stone_internal" to test its default, and sets "inbound" to deny, which differs from
// the default allow. The closing brace of the gates object is missing here; the text that embeds
// this must add it.
constexpr std::string_view kGates =
    R"("gates":{"internal":"allow","internal_stone":"ask","outbound":"allow","inbound":"deny","inbound_stone":"deny")";

// Python's json, reading the text and writing it back with two spaces of
// indent: the reference for what a reader sees and for the layout.
std::string python_roundtrip(const fs::path& file) {
  // ensure_ascii=False keeps letters such as ü as they are; with escapes the comparison with the
  // file would fail. The path stands in single quotes for the shell, so it must not contain one.
  const std::string cmd = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
                          "sys.stdout.write(json.dumps(d, indent=2, ensure_ascii=False))' '" +
                          file.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(SettingsFile, EmptyObjectReadsAsDefaultsAndWritesTheGoldenText) {
  auto s = parse_sidecar("{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, SettingsSidecar{});
  EXPECT_EQ(sidecar_text(*s), kDefaultsText);
}

TEST(SettingsFile, NotIntact) {
  // Texts that must be refused as a whole instead of being read in part. Among them are versions
  // that are negative, fractional or written with an exponent (1e3, though its value is whole), a
  // repeated "version", gates without "inbound", a session type without an id, a plugin without
  // "enabled", null or a string where a list belongs, an unknown action, content after the
  // document, and a byte that is not UTF-8.
  const std::string cases[] = {
      "",
      "  \n ",
      R"({"version": -1})",
      R"({"version": 1.5})",
      R"({"version": 1e3})",
      R"({"version": 1, "version": 2})",
      R"({"bus":{"gates":{"internal":"allow","internal_stone":"ask","outbound":"allow","inbound_stone":"deny"}}})",
      R"({"session_types": [{"label": "x"}]})",
      R"({"plugins": {"linker": {}}})",
      R"({} {})",
      R"({"version": 1} x)",
      R"({"session_types": null})",
      R"({"bus": {"rules": [{"id":"r-1","from":"*","to":"*","action":"maybe","origin":{"kind":"user"},"created_ms":1}]}})",
      R"({"browse_roots": "/x"})",
      std::string("{\"default_cwd\": \"\xff\"}"),
      "[1, 2, 3, 4, 5, 6, 7, 8]",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_sidecar(text)) << text;
}

TEST(SettingsFile, ReadingRules) {
  // A text that is unusual but acceptable: an unknown nested key, missing optional fields, an
  // older plugin name and "linker" given twice. Unlike a repeated "version", a repeated plugin is
  // accepted and the last value counts, so "linker" ends up off.
  auto s = parse_sidecar(R"({"version": 4, "unknown": {"deep": [1, {"x": null}]}, "browse_roots": null,
      "default_cwd": null, "session_types": [{"id": "claude", "label": null, "enabled": false}],
      "bus": {)" + std::string(kGates) + R"(}, "rules": [{"id": "r-abc123", "from": "*", "to": "mb-x",
      "action": "deny", "origin": {"kind": "answered", "ask_id": "ask-1"}, "created_ms": 5}], "mail": false},
      "plugins": {"ov-connector": {"enabled": false}, "linker": {"enabled": true}, "linker": {"enabled": false}},
      "agents": {"codex": {"on": true, "scope": "0123456789abcdef"}}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->version, 4u);
  EXPECT_EQ(s->browse_roots, std::nullopt);
  ASSERT_EQ(s->session_types.size(), 1u);
  EXPECT_EQ(s->session_types[0].label, std::nullopt);
  EXPECT_EQ(s->session_types[0].enabled, false);
  EXPECT_EQ(s->bus.gates.inbound, ombrel_proto::Action::Deny);
  EXPECT_EQ(s->bus.gates.stone_internal, ombrel_proto::Action::Ask);  // absent reads as ask
  // The rule in the text has no scope, and that reads as No.
  EXPECT_EQ(s->bus.rules[0].scope, RuleScope::No);
  EXPECT_FALSE(s->bus.mail);
  EXPECT_EQ(s->plugins, (PluginSwitches{{"connector", {false}}, {"linker", {false}}}));
  EXPECT_EQ(s->agents.at("codex").scope, "0123456789abcdef");
  // A consent without a time reads as 0.
  EXPECT_EQ(s->agents.at("codex").at_ms, 0);

  // The rule is written back with its scope, without a level; the unknown
  // key is gone; "connector" replaces the older name.
  const std::string text = sidecar_text(*s);
  EXPECT_NE(text.find(R"("scope": "no")"), std::string::npos);
  EXPECT_EQ(text.find("max_level"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(text.find("ov-connector"), std::string::npos);
  // Reading the written text back gives equal settings, so the defaults and renames applied on the
  // first read are stable.
  EXPECT_EQ(parse_sidecar(text), s);

  auto both = parse_sidecar(R"({"plugins": {"connector": {"enabled": true}, "ov-connector": {"enabled": false}}})");
  // With both names present "connector" wins, even though the older name comes later in the text.
  EXPECT_EQ(both->plugins, (PluginSwitches{{"connector", {true}}}));
  auto empty_roots = parse_sidecar(R"({"browse_roots": []})");
  // An empty list is a choice of its own, different from null or a missing key, which read as
  // nullopt.
  EXPECT_EQ(empty_roots->browse_roots, std::vector<std::string>{});
}

TEST(SettingsFile, FilesOnDisk) {
  test::StateRoot state;
  EXPECT_FALSE(fs::exists(state.root()));
  // A missing file is the normal first start: it counts as intact and gives the defaults.
  auto none = load();
  EXPECT_TRUE(none.intact);
  EXPECT_EQ(none.sidecar, SettingsSidecar{});

  SettingsSidecar s;
  s.version = 3;
  // The non-ASCII path checks that names are stored as UTF-8 and survive the round trip, in
  // Python's output as well.
  s.browse_roots = std::vector<std::string>{"/home/ann", "/srv/ünï"};
  s.default_cwd = "/home/ann/proj";
  s.session_types.push_back({"tool", "My tool", "/usr/local/bin/mytool", std::vector<std::string>{"-x"},
                             std::vector<std::string>{}, true});
  s.bus.rules.push_back({"r-aaaaaa", "kind:claude", "mb-b", ombrel_proto::Action::Ask, RuleScope::Hub,
                         BusRuleOrigin::user(), 1700000000000, ombrel_proto::BusLevel::hi});
  s.plugins["updater"] = PluginSwitch{true};
  s.agents["claude"] = consent::AgentConsent{true, 12, "abcd", "v2", "an app, local"};
  ASSERT_TRUE(save(s));
  struct stat st {};
  ASSERT_EQ(::stat(state.file().c_str(), &st), 0);
  // The mask drops the file type bits. The file is for its owner alone, and so is the state root,
  // which did not exist before save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto back = load();
  EXPECT_TRUE(back.intact);
  EXPECT_EQ(back.sidecar, s);
  // Python reads the same document and lays it out the same way.
  EXPECT_EQ(python_roundtrip(state.file()), test::read_file(state.file()));

  // A complete document followed by one stray byte is not intact.
  state.write("{\"version\": 2}\xff");
  EXPECT_FALSE(load().intact);
  fs::remove(state.file());
  // A directory in the file's place makes both reading and saving fail. This differs from a
  // missing file, which the last check again finds intact.
  fs::create_directory(state.file());
  EXPECT_FALSE(load().intact);
  EXPECT_FALSE(save(s));
  fs::remove(state.file());
  EXPECT_TRUE(load().intact);
}

}  // namespace
}  // namespace ombrel_runner::runner_settings
