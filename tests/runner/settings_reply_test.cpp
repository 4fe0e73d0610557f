// The runner_settings reply as each connection sees it, and the settings
// requests over a real client link: the catalog without the manage-types
// grant, the plugin rows, browsing without roots, an upsert of a built-in type, the
// program check and the addition of a program type.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/paths.hpp"
#include "runner/ws/requests/settings_reply.hpp"
#include "runner/ws/requests/verify_program.hpp"
#include "support.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runner_settings::SettingsRuntime;
using runner_settings::TypeOrigin;

// Sets no label or resume_args, which the tests below rely on: the label falls back to the id, and
// the row has no resume args. The fixed argument gives hidden and shown args something to differ
// by.
config::SessionTypeDef type(std::string id, std::string program) {
  config::SessionTypeDef t;
  t.id = std::move(id);
  t.program = std::move(program);
  t.args = {"--flag"};
  return t;
}

// Members are initialised in the order they are declared, and both rt and types are built from
// base, so base must stay first.
struct View : ::testing::Test {
  // The types known before the settings file is applied: the built-in ones plus one that isn't
  // built in, which the view must report as coming from the config.
  std::vector<config::SessionTypeDef> base = [] {
    auto b = config::builtin_session_types();
    b.push_back(type("configured", "/bin/sh"));
    return b;
  }();
  // The 4 comes out as the view's version and the true as config_writable. The last grants are
  // those for remote clients; with none, allow_remote_admin is false.
  SettingsRuntime rt{base, {}, std::nullopt, 4, true, config::Grants::all(), config::Grants::none()};
  // The types in force: base plus one that base lacks, which makes its origin the sidecar. Its
  // program doesn't exist, so program_found must be false for it.
  std::vector<config::SessionTypeDef> types = [this] {
    auto t = base;
    t.push_back(type("mine", "no-such-program-anywhere"));
    return t;
  }();

  // Gives a reference into the view's catalog, so the view must stay alive and unchanged while it
  // is used. An unknown id throws, which fails the test with the id named and leaves no bad
  // reference to follow.
  const runner_settings::CatalogEntry& row(const runner_settings::SettingsView& v, std::string_view id) {
    for (const auto& e : v.catalog)
      if (e.id == id) return e;
    throw std::runtime_error("no row " + std::string(id));
  }
};

// A client without the grant learns whether a type works, but not what it runs.
TEST_F(View, WithoutManageTypesNoProgramIsShownButResumeArgsAndFoundAre) {
  const auto v = ws::conn::settings_view(types, browse::BrowseConfig{}, rt, config::Grants::none(), false);
  EXPECT_EQ(v.version, 4u);
  ASSERT_EQ(v.catalog.size(), types.size());
  // Holds for each row, built-in ones included, so no type's program or arguments get through.
  for (const auto& e : v.catalog) {
    EXPECT_EQ(e.program, "") << e.id;
    EXPECT_TRUE(e.args.empty()) << e.id;
    EXPECT_FALSE(e.editable) << e.id;
  }
  EXPECT_TRUE(row(v, "claude").resume_args.has_value());
  EXPECT_TRUE(row(v, "claude").resumable);
  EXPECT_FALSE(row(v, "mine").resume_args.has_value());
  // Looked up from the real program before it is blanked in the row: /bin/sh is found although the
  // client sees an empty text.
  EXPECT_TRUE(row(v, "configured").program_found);
  EXPECT_FALSE(row(v, "mine").program_found);
  EXPECT_FALSE(v.caps.can_add_custom_program);  // remote
  EXPECT_FALSE(v.caps.allow_remote_admin);
}

// The origin is decided by where an id is first known: a built-in id is Builtin, another id in
// base is ConfigToml, and one found only in types is Sidecar. Of the rows checked, the sidecar one
// is editable and the built-in one is not, even with all grants.
TEST_F(View, OriginsLabelsAndEditableWithManageTypes) {
  const auto v = ws::conn::settings_view(types, browse::BrowseConfig{}, rt, config::Grants::all(), true);
  EXPECT_EQ(row(v, "claude").origin, TypeOrigin::Builtin);
  EXPECT_FALSE(row(v, "claude").editable);
  EXPECT_EQ(row(v, "configured").origin, TypeOrigin::ConfigToml);
  EXPECT_EQ(row(v, "mine").origin, TypeOrigin::Sidecar);
  EXPECT_TRUE(row(v, "mine").editable);
  // No label was given, so the id stands in for it.
  EXPECT_EQ(row(v, "mine").label, "mine");
  EXPECT_EQ(row(v, "mine").program, "no-such-program-anywhere");
  EXPECT_EQ(row(v, "mine").args, std::vector<std::string>{"--flag"});
  EXPECT_TRUE(v.caps.can_add_custom_program);
  EXPECT_FALSE(v.caps.can_manage_bus);  // no bus here
  EXPECT_TRUE(v.caps.config_writable);
}

// With nothing stored, three plugins count as on, and updater is only in the second list, as off.
// A plugin on by default stays listed when switched off, as linker does, whereas updater gets a
// row in the first list once it is on.
TEST_F(View, PluginRowsFollowSwitchesAndTheConnector) {
  using runner_settings::DrawnPluginRow;
  using runner_settings::PluginRow;
  auto v = ws::conn::settings_view(types, browse::BrowseConfig{}, rt, config::Grants::all(), true);
  EXPECT_EQ(v.plugins, (std::vector<PluginRow>{{"media-support", true}, {"attachment-marks", true}, {"linker", true}}));
  EXPECT_EQ(v.plugins_if_drawn, (std::vector<DrawnPluginRow>{{"updater", false, "restart_planned"}}));

  // Changes the live runtime after a view was taken. A view is a snapshot, so it has to be built
  // again to show the new switches.
  rt.plugins->store({{"updater", true}, {"linker", false}});
  // The connector's row depends on this flag and not on the stored switches, which don't mention
  // it.
  rt.plugin_links.store(true);
  v = ws::conn::settings_view(types, browse::BrowseConfig{}, rt, config::Grants::all(), true);
  EXPECT_EQ(v.plugins, (std::vector<PluginRow>{{"media-support", true},
                                               {"attachment-marks", true},
                                               {"linker", false},
                                               {"updater", true},
                                               {"connector", true}}));
  // Once on, updater is in both lists, and this one keeps its drawn version beside the new state.
  EXPECT_EQ(v.plugins_if_drawn, (std::vector<DrawnPluginRow>{{"updater", true, "restart_planned"}}));
}

// Grants alone don't enable browsing: with no roots it is off even for a client with all grants,
// while system browsing is still on. Bus and agents are absent until the bus is offered.
TEST_F(View, BrowsingBusAndRemoteAdmin) {
  auto v = ws::conn::settings_view(types, browse::BrowseConfig{}, rt, config::Grants::all(), true);
  EXPECT_FALSE(v.browse.browse_enabled);
  EXPECT_TRUE(v.browse.roots.empty());
  EXPECT_TRUE(v.browse.system_browse_enabled);
  EXPECT_FALSE(v.bus.has_value());
  EXPECT_TRUE(v.agents.empty());

  TempDir dir;
  browse::BrowseConfig browse;
  browse.roots = {dir.path()};
  // A single remote grant, unrelated to the bus or to types, is enough to make allow_remote_admin
  // true.
  config::Grants one_remote;
  one_remote.can_ssh_terminal = true;
  SettingsRuntime with_bus{base, {}, std::nullopt, 0, false, config::Grants::all(), one_remote};
  // Set before the view is taken. It brings in the bus record and the two agents' rows, and lets
  // can_manage_bus be true, which with the same grants was false in the runtime without a bus.
  with_bus.bus_offered.store(true);
  v = ws::conn::settings_view(types, browse, with_bus, config::Grants::all(), true);
  EXPECT_TRUE(v.browse.browse_enabled);
  EXPECT_EQ(v.browse.roots, std::vector<std::string>{dir.path().string()});
  EXPECT_TRUE(v.bus.has_value());
  EXPECT_EQ(v.agents.size(), 2u);
  EXPECT_TRUE(v.caps.can_manage_bus);
  EXPECT_TRUE(v.caps.allow_remote_admin);
  EXPECT_FALSE(v.caps.config_writable);
}

TEST(VerifyProgram, ARelativePathResolvesFromTheWorkingFolder) {
  // Made canonical first because /bin may itself be a link; the check answers with the resolved
  // path, so the expectation has to be resolved too.
  const auto target = fs::canonical("/bin/true");
  const auto relative = fs::relative(target, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  // The space in front and the tab behind are trimmed before the path is resolved against the
  // current folder.
  EXPECT_EQ(ws::conn::verify_program(" " + relative.string() + "\t"), target.string());
  // The explicit length keeps the null byte in the string; built from the literal alone it would
  // end at /bin/tr. The path must be refused as a whole, not cut short at the null.
  EXPECT_EQ(ws::conn::verify_program(std::string("/bin/tr\0ue", 11)).error(), "program not found");
}

// --- over a client link ----------------------------------------------------

fs::path settings_file() { return *ombrel_config_common::paths::ombrel_dir() / "runner-settings.json"; }

// A runner with every built-in type and a settings file of its own.
struct Wire {
  TestRunner runner;
  // The runner is built before the body runs, so a settings file left by an earlier test may
  // already have been read. The body removes it and reloads, in that order, which puts the runner
  // back at version 0, the base_version the tests send first.
  explicit Wire(ws::conn::ClientKind kind = ws::conn::ClientKind::local)
      : runner(
            [] {
              auto r = cli::Resolved::for_ardu();
              r.session_types = config::builtin_session_types();
              return r;
            }(),
            kind) {
    fs::remove(settings_file());
    runner.state().reload_settings();
  }
  // Runs before the runner member is destroyed, and keeps this test's file from being seen by the
  // next one.
  ~Wire() { fs::remove(settings_file()); }
};

// Points into the given reply, so the reply must outlive the result. Null means no such id, which
// callers test with ASSERT before they dereference.
const json* catalog_row(const json& settings, std::string_view id) {
  for (const auto& r : settings["catalog"])
    if (r["id"] == id) return &r;
  return nullptr;
}

TEST(SettingsWire, ALocalProgramTypeIsAddedAndPushedToOthers) {
  Wire w;
  WsClient a(w.runner.socket());
  WsClient b(w.runner.socket());
  const json first = a.ask(1, R"({"op":"get_runner_settings","id":1})");
  ASSERT_EQ(first["op"], "runner_settings") << first.dump();
  EXPECT_EQ(first["version"], 0);
  EXPECT_TRUE(first["caps"]["can_add_custom_program"]);
  b.ask(1, R"({"op":"get_runner_settings","id":1})");  // b is up

  // Sent with the version just read, 0; an accepted change answers with the whole settings at
  // version 1. The id is trimmed, so the row is found under my-true.
  const json added = a.ask(2,
                         R"({"op":"add_program_type","id":2,"base_version":0,"type_id":"  my-true ",)"
                         R"("program":"/bin/true","args":["-x"]})");
  ASSERT_EQ(added["op"], "runner_settings") << added.dump();
  EXPECT_EQ(added["version"], 1);
  const json* row = catalog_row(added, "my-true");
  ASSERT_NE(row, nullptr) << added.dump();
  // The catalog holds the resolved path and not the text that was sent, so the expectation is
  // resolved the same way.
  EXPECT_EQ((*row)["program"], fs::canonical("/bin/true").string());
  EXPECT_EQ((*row)["origin"], "sidecar");
  EXPECT_EQ((*row)["editable"], true);

  // A push carries id 0, which tells it apart from the answer to b's own request with id 1.
  auto pushed = b.until([](const Received& m) { return reply_op(m) == "runner_settings" && reply_id(m) == 0u; });
  ASSERT_TRUE(pushed);
  // The JSON starts after the message's first byte, so that byte is cut off before parsing.
  EXPECT_EQ(json::parse(pushed->bytes.substr(1))["version"], 1);
}

// A change refused because the file was changed by hand makes the file's
// settings live; every client is sent them, not only the one that asked.
TEST(SettingsWire, AChangeRefusedOverAHandEditPushesTheFileToEveryClient) {
  Wire w;
  WsClient a(w.runner.socket());
  WsClient b(w.runner.socket());
  ASSERT_EQ(a.ask(1, R"({"op":"get_runner_settings","id":1})")["version"], 0);
  ASSERT_EQ(b.ask(1, R"({"op":"get_runner_settings","id":1})")["version"], 0);

  // Saves straight to disk behind the runner's back. The runner still holds version 0, so its next
  // change finds 7 on disk where it expected 0.
  runner_settings::SettingsSidecar hand;
  hand.version = 7;
  hand.session_types.push_back({"claude", "Claude (by hand)", std::nullopt, std::nullopt, std::nullopt, true});
  ASSERT_TRUE(runner_settings::save(hand));

  // The refusal names both versions. It comes although the client's base_version matches what the
  // runner had told it.
  EXPECT_EQ(a.ask(2, R"({"op":"set_session_type_enabled","id":2,"base_version":0,"type_id":"shell","enabled":false})"),
            json({{"op", "error"},
                  {"id", 2},
                  {"message",
                   "runner-settings.json changed underneath us (on disk 7, expected 0) — mutation refused; reload and "
                   "try again"}}));
  // Client a gets the push as well as its error. The label from the file shows that the new
  // content is live, not just the new version number.
  for (WsClient* c : {&a, &b}) {
    auto pushed = c->until([](const Received& m) { return reply_op(m) == "runner_settings" && reply_id(m) == 0u; },
                           10000ms);
    ASSERT_TRUE(pushed) << (c == &a ? "a" : "b");
    const json settings = json::parse(pushed->bytes.substr(1));
    EXPECT_EQ(settings["version"], 7);
    const json* row = catalog_row(settings, "claude");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ((*row)["label"], "Claude (by hand)");
  }
}

// Refusals cover the id and the program, each with its own text. An id of blanks is trimmed to
// nothing and refused like one with a space inside.
TEST(SettingsWire, ProgramChecksAndTypeIdsRefuseWithTheirTexts) {
  Wire w;
  TempDir dir;
  fs::create_directory(dir / "folder");
  write_file(dir / "plain", "text");
  write_file(dir / "tool", "#!/bin/sh\n");
  // Replaces the mode, leaving only the execute bit for others. The last row still expects this
  // file to be accepted, so the check must not insist on the owner's bit.
  fs::permissions(dir / "tool", fs::perms::others_exec, fs::perm_options::replace);
  fs::create_symlink(dir / "tool", dir / "link");
  struct Case {
    std::string type_id;
    std::string program;
    std::string answer;  // error text, or the program the catalog shows
  };
  // Only the last row is accepted. The refused ones leave the version alone, so base_version stays
  // 0 up to it.
  const std::vector<Case> cases = {
      {"a b", "/bin/true", "invalid session type id (allowed: A-Za-z0-9_-)"},
      {"   ", "/bin/true", "invalid session type id (allowed: A-Za-z0-9_-)"},
      {"t", "   ", "program path must not be empty"},
      {"t", "//x", "program path rejected (UNC/device path)"},
      {"t", (dir / "folder").string(), "program is not a regular file"},
      {"t", (dir / "plain").string(), "program is not executable"},
      {"t", (dir / "missing").string(), "program not found"},
      {"t", (dir / "link").string(), fs::canonical(dir / "tool").string()},
  };
  WsClient c(w.runner.socket());
  // The ids go up with each request so that an answer can't be taken for another's; version
  // follows what the runner should hold.
  std::uint64_t id = 10, version = 0;
  for (const auto& k : cases) {
    json request = {{"op", "add_program_type"}, {"id", id},       {"base_version", version},
                    {"type_id", k.type_id},     {"program", k.program}, {"args", json::array()}};
    const json reply = c.ask(id++, request.dump());
    // Branches on what came back, not on what was expected. A wrong refusal or a wrong acceptance
    // still fails, since a message is then compared with a path, or a path with a message.
    if (reply["op"] == "error") {
      EXPECT_EQ(reply["message"], k.answer) << k.program;
    } else {
      ++version;
      const json* row = catalog_row(reply, k.type_id);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ((*row)["program"], k.answer);
    }
  }
  // Exactly one acceptance; without this, a link row refused with some text would be the only sign
  // that nothing was added.
  EXPECT_EQ(version, 1u);
}

// A check that could not run to its end (here the blocking pool takes no
// more work) is not taken for a missing program, and nothing is written.
TEST(SettingsWire, AProgramCheckThatCannotFinishSaysSo) {
  Wire w;
  WsClient c(w.runner.socket());
  // Waits for an answer first, so the link is up and working before the pool is stopped.
  ASSERT_EQ(c.ask(1, R"({"op":"get_runner_settings","id":1})")["op"], "runner_settings");
  w.runner.state().pool->stop();
  // The program exists, so "program not found" would be a false answer here; the failure of the
  // check has its own message.
  EXPECT_EQ(c.ask(2, R"({"op":"add_program_type","id":2,"base_version":0,"type_id":"t","program":"/bin/true","args":[]})"),
            json({{"op", "error"}, {"id", 2}, {"message", "program verification task failed"}}));
  // Wire removed the file at the start, so if it exists now the refused request wrote it.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST(SettingsWire, ARemoteConnectionSeesNoProgramsAndCannotAddOne) {
  Wire w(ws::conn::ClientKind::remote);
  WsClient c(w.runner.socket());
  const json settings = c.ask(1, R"({"op":"get_runner_settings","id":1})");
  ASSERT_EQ(settings["op"], "runner_settings");
  EXPECT_FALSE(settings["caps"]["can_add_custom_program"]);
  EXPECT_FALSE(settings["caps"]["can_manage_types"]);
  for (const auto& r : settings["catalog"]) {
    EXPECT_EQ(r["program"], "");
    EXPECT_EQ(r["args"], json::array());
    EXPECT_EQ(r["editable"], false);
  }
  // The id and the program would pass on a local link, so the refusal comes from the connection's
  // missing rights alone.
  EXPECT_EQ(c.ask(2, R"({"op":"add_program_type","id":2,"base_version":0,"type_id":"t","program":"/bin/true","args":[]})"),
            json({{"op", "error"},
                  {"id", 2},
                  {"message", "requires admin: use the owner/local client, or enable remote admin on the runner"}}));
}

TEST(SettingsWire, AnUpsertOfABuiltInTypeWritesOnlyWhatItGives) {
  Wire w;
  WsClient c(w.runner.socket());
  // The second literal needs the j delimiter: the label ends in a bracket followed by a quote,
  // which would close a plain raw string early.
  const json reply = c.ask(1,
                         R"({"op":"upsert_session_type","id":1,"base_version":0,)"
                         R"j("def":{"id":"claude","label":"Claude (work)","enabled":true}})j");
  ASSERT_EQ(reply["op"], "runner_settings") << reply.dump();
  EXPECT_EQ((*catalog_row(reply, "claude"))["label"], "Claude (work)");
  // Read from disk, not from the reply, because the reply shows the overlay merged with the
  // built-in type and can't tell which fields were saved.
  const auto loaded = runner_settings::load();
  ASSERT_EQ(loaded.sidecar.session_types.size(), 1u);
  const auto& entry = loaded.sidecar.session_types[0];
  EXPECT_EQ(entry.id, "claude");
  EXPECT_EQ(entry.label, "Claude (work)");
  EXPECT_EQ(entry.enabled, true);
  // Stays unset and isn't filled with the built-in type's current values, so the entry overrides
  // only the label and the enabled state.
  EXPECT_FALSE(entry.program || entry.args || entry.resume_args);

  // The upsert raised the version to 1. This refusal doesn't raise it, so the next request sends 1
  // again.
  EXPECT_EQ(c.ask(2, R"({"op":"remove_session_type","id":2,"base_version":1,"type_id":"claude"})")["message"],
            "'claude' is a built-in / config type — disable it instead of removing");
  EXPECT_EQ(c.ask(3, R"({"op":"upsert_session_type","id":3,"base_version":1,"def":{"id":"new-one","label":"x","enabled":true}})")
                ["message"],
            "unknown session type 'new-one' (adding a new type requires a program, configured locally)");
}

}  // namespace
}  // namespace ombrel_runner::test
