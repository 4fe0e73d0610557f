// The runner_settings reply's exact text, and the known plugins' look-ups.
#include "runner/launch/settings_reply.hpp"

#include <gtest/gtest.h>

#include "runner/plugins/known.hpp"

namespace ombrel_runner::runner_settings {
namespace {

// In a default view the bus, both plugin lists and the agents are left out entirely rather than
// written as null or empty. The catalog and the browse roots are always-present lists and show as
// [].
TEST(SettingsReply, WithoutBusPluginsAndAgentsOnlyTheSixKeys) {
  SettingsView v;
  v.version = 4;
  // The request's id, 9, is written straight after op, ahead of the view's own fields.
  EXPECT_EQ(ombrel_proto::reply_text(settings_reply(9, v)),
            R"({"op":"runner_settings","id":9,"version":4,"browse":{"roots":[],"default_cwd":"",)"
            R"("browse_enabled":false,"system_browse_enabled":false},"catalog":[],"caps":{)"
            R"("can_set_browse_roots":false,"can_system_browse":false,"can_manage_types":false,)"
            R"("can_add_custom_program":false,"can_pick_program":false,"can_ssh_terminal":false,)"
            R"("can_manage_bus":false,"config_writable":false,"allow_remote_admin":false}})");
}

// Fills each optional part and compares the whole text, so a field that moves, disappears or
// changes its spelling fails here.
TEST(SettingsReply, EveryPartInItsPlace) {
  SettingsView v;
  // The largest u64. Written by way of a double it would lose its last digits, so this holds the
  // writer to whole unsigned numbers.
  v.version = 18446744073709551615u;
  v.browse = {{"/home/u", "/w\"x"}, "/home/u", true, false};
  // The two entries differ in resume_args: this one has none and its key is left out, while the
  // next has an empty list and is written with "resume_args":[].
  CatalogEntry plain{"shell", "Shell", "/bin/sh", {"-il"}, std::nullopt, false, true, TypeOrigin::Builtin, true, false};
  CatalogEntry resumes{"claude", "Claude", "claude", {}, std::vector<std::string>{}, true, false, TypeOrigin::Sidecar,
                       false,    true};
  v.catalog = {plain, resumes};
  v.caps.can_manage_bus = true;
  v.caps.allow_remote_admin = true;
  BusRules bus;
  bus.mail = false;
  bus.rules.push_back({"r-1", "*", "host", ombrel_proto::Action::Deny, RuleScope::Tavi, BusRuleOrigin::user(), 3,
                       ombrel_proto::BusLevel::lo});
  v.bus = bus;
  v.plugins = {{"linker", true}};
  v.plugins_if_drawn = {{"updater", false, "0.2"}};
  // Codex has no consent record, so its consent key is left out, not written as null. The negative
  // at_ms shows that the time is written as a signed number.
  v.agents = {{"claude", {"a", "b"}, "0123456789abcdef", consent::AgentConsent{true, -1, "s", "t", "me"}, true},
              {"codex", {}, "fedcba9876543210", std::nullopt, false}};
  // settings_fields gives the view's object alone, starting at version; op and id belong to the
  // reply around it.
  EXPECT_EQ(settings_fields(v),
            R"({"version":18446744073709551615,"browse":{"roots":["/home/u","/w\"x"],"default_cwd":"/home/u",)"
            R"("browse_enabled":true,"system_browse_enabled":false},"catalog":[)"
            R"({"id":"shell","label":"Shell","program":"/bin/sh","args":["-il"],"resumable":false,"enabled":true,)"
            R"("origin":"builtin","program_found":true,"editable":false},)"
            R"({"id":"claude","label":"Claude","program":"claude","args":[],"resume_args":[],"resumable":true,)"
            R"("enabled":false,"origin":"sidecar","program_found":false,"editable":true}],)"
            R"("caps":{"can_set_browse_roots":false,"can_system_browse":false,"can_manage_types":false,)"
            R"("can_add_custom_program":false,"can_pick_program":false,"can_ssh_terminal":false,)"
            R"("can_manage_bus":true,"config_writable":false,"allow_remote_admin":true},)"
            R"("bus":{"gates":{"internal":"allow","internal_stone":"ask","outbound":"allow","inbound":"allow",)"
            R"("inbound_stone":"deny","stone_internal":"ask"},"rules":[{"id":"r-1","from":"*","to":"host",)"
            R"("action":"deny","scope":"tavi","origin":{"kind":"user"},"created_ms":3,"max_level":"lo"}],)"
            R"("mail":false},"plugins":[{"name":"linker","enabled":true}],)"
            R"("plugins_if_drawn":[{"name":"updater","enabled":false,"draws":"0.2"}],)"
            R"("agents":[{"agent":"claude","passed":["a","b"],"scope":"0123456789abcdef","consent":{"on":true,)"
            R"("at_ms":-1,"scope":"s","text_version":"t","by":"me"},"connected":true},)"
            R"({"agent":"codex","passed":[],"scope":"fedcba9876543210","connected":false}]})");
}

}  // namespace
}  // namespace ombrel_runner::runner_settings

namespace ombrel_runner::plugins {
namespace {

// The mapping goes one way, from our plugin name to the ov- name, and is exact in case. It is a
// look-up and not a prefix rule: media-support gives ov-image.
TEST(KnownPlugins, ClaudeNamesAndLookups) {
  EXPECT_EQ(claude_name("media-support"), "ov-image");
  EXPECT_EQ(claude_name("connector"), "ov-connector");
  EXPECT_EQ(claude_name("Media-support"), std::nullopt);
  EXPECT_EQ(claude_name("ov-image"), std::nullopt);

  // Near misses come first: our own name, another case and a trailing space. Then the right name
  // stands twice, so a loose match or a search from the back would pick a different element.
  const std::vector<std::string> installed = {"media-support", "OV-IMAGE", "ov-image ", "ov-image", "ov-image"};
  // The result points into the caller's list, as the address comparison below shows, so the list
  // must outlive it. That is why it is a named variable here, while the calls with temporary lists
  // only test for presence.
  auto found = find_by_claude_name(installed, "media-support");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data(), installed[3].data());  // the first equal name
  EXPECT_FALSE(find_by_claude_name({"media-support", "OV-IMAGE"}, "media-support"));
  EXPECT_FALSE(find_by_claude_name(installed, "not-ours"));
  EXPECT_FALSE(find_by_claude_name({}, "linker"));

  // Two files name ov-linker, and in two of the files the name that counts is second in its list,
  // so the search has to look past the first name.
  const std::vector<FileEntry> files = {
      {"/a.json", {"x", "ov-attach"}}, {"/b.json", {"ov-linker"}}, {"/c.json", {"y", "ov-linker"}}};
  // Returns the address of the caller's own entry, and the first file wins: the second, not the
  // third.
  EXPECT_EQ(find_file_naming(files, "linker"), &files[1]);
  EXPECT_EQ(find_file_naming(files, "attachment-marks"), &files[0]);
  EXPECT_EQ(find_file_naming(files, "updater"), nullptr);
  // The argument must be our name for the plugin. The ov- name is found inside the files but isn't
  // accepted as a key.
  EXPECT_EQ(find_file_naming(files, "ov-linker"), nullptr);
  EXPECT_EQ(find_file_naming({}, "linker"), nullptr);
}

// The three parts are joined with dots and nothing is padded; 4294967295 shows that a part may use
// the full range of 32 bits unsigned.
TEST(KnownPlugins, VersionDisplay) {
  EXPECT_EQ(fmt::format("Claude Code {} is older than {}", Version{2, 0, 14}, Version{4294967295u, 10, 0}),
            "Claude Code 2.0.14 is older than 4294967295.10.0");
}

}  // namespace
}  // namespace ombrel_runner::plugins
