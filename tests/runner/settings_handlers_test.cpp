// Versioned settings changes over a real settings file: answers to the
// asking connection, the notice to the others, versions, refusals, and the
// plugin, consent and session-type changes.
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/serialized.hpp"
#include "runner/ws/requests/settings_handlers.hpp"
#include "settings_support.hpp"

namespace ombrel_runner::ws::conn {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ombrel_proto::Action;
using ombrel_proto::Request;
using runner_settings::SettingsRuntime;

// Collects what a connection is sent. The kind byte is dropped, so the tests see only the JSON, in
// sending order.
struct HandlerSink final : Outbound {
  std::vector<json> got;
  asio::awaitable<void> push(Message m) override {
    got.push_back(json::parse(m.substr(1)));
    co_return;
  }
};

// The state that handlers change, over a settings file in a test state root. Member order matters:
// `types` is built from `rt.base_types`, so `rt` must be declared first.
struct Runner {
  test::StateRoot state;
  SettingsRuntime rt{config::builtin_session_types(), {}, std::nullopt, 0, true, config::Grants::all(),
                     config::Grants::none()};
  TypesCell types{rt.base_types};
  BrowseCell browse{browse::BrowseConfig{}};
  SettingsPlace place() { return {rt, types, browse}; }
};

// One client connection: what it is sent, and its subscription to changes.
struct Client {
  std::uint64_t no;
  Runner& runner;
  HandlerSink sink;
  SettingsAsker asker;
  // Subscribed in the constructor, so a client built before a change has the notice waiting until
  // take_notices drains it.
  ombrel_config_common::async::BroadcastReceiver<std::uint64_t> changes;

  // The asker is handed the sink, so `sink` is declared ahead of it. The reply function holds the
  // runtime by reference and reads the version when it is called, which makes each answer show the
  // version at that moment. Only the version is filled into the view, because the tests look at
  // nothing else there.
  Client(std::uint64_t n, Runner& r)
      : no(n),
        runner(r),
        asker{n, sink, true,
              [&rt = r.rt](std::uint64_t id) {
                runner_settings::SettingsView v;
                v.version = rt.version.load();
                return runner_settings::settings_reply(id, v);
              },
              config::Grants::all()},
        changes(r.rt.changed.subscribe()) {}

  // What the connection does with the notices that arrived.
  void take_notices() {
    test::run_async<int>([this]() -> asio::awaitable<int> {
      // Takes what has already arrived and stops when nothing is waiting, so a test can call this
      // without a notice being due.
      while (auto r = changes.try_receive()) {
        using K = ombrel_config_common::async::BroadcastResult<std::uint64_t>::Kind;
        if (r->kind == K::closed) break;
        // The number in a notice names the connection that made the change. That one was already
        // answered under its request id, so it skips its own notice. After a lag the lost numbers
        // are unknown, so the settings are sent to be sure. Id 0 marks a message that answers no
        // request.
        if (r->kind == K::lagged || *r->message != no) co_await send_runner_settings(asker, 0);
      }
      co_return 0;
    });
  }
};

// Takes a function that makes the awaitable, so the handler's coroutine is created inside the one
// being run. The result is the handler's own: true when the change was committed, false when it
// was refused.
template <class F>
bool run_handler(F f) {
  return test::run_async<bool>([&]() -> asio::awaitable<bool> { co_return co_await f(); });
}

// Builds a gates change against version `base`. Internal goes from the default allow to deny, so a
// commit is visible. The last gate, stone_internal, is left empty, which must keep the stored
// value instead of clearing it.
Request::BusGatesSet gates(std::uint64_t id, std::uint64_t base) {
  Request::BusGatesSet r;
  r.id = id;
  r.base_version = base;
  r.gates = {Action::Deny, Action::Deny, Action::Ask, Action::Allow, Action::Deny, std::nullopt};
  return r;
}

TEST(SettingsCommit, AnswerNoticeAndStaleBase) {
  Runner runner;
  Client a(1, runner), b(2, runner);
  // A fresh runner is at version 0, so base 0 matches and the commit produces version 1. Client a
  // gets that answer under id 7 and ignores its own notice; b gets the same version under id 0.
  EXPECT_TRUE(run_handler([&] { return bus_gates_set(a.asker, runner.place(), gates(7, 0)); }));
  a.take_notices();
  b.take_notices();
  ASSERT_EQ(a.sink.got.size(), 1u);
  EXPECT_EQ(a.sink.got[0]["op"], "runner_settings");
  EXPECT_EQ(a.sink.got[0]["id"], 7);
  EXPECT_EQ(a.sink.got[0]["version"], 1);
  ASSERT_EQ(b.sink.got.size(), 1u);
  EXPECT_EQ(b.sink.got[0]["id"], 0);
  EXPECT_EQ(b.sink.got[0]["version"], 1);

  // The same base is now stale. The refusal carries the request's id and the current version,
  // which the client needs in order to fetch again.
  EXPECT_FALSE(run_handler([&] { return bus_gates_set(a.asker, runner.place(), gates(8, 0)); }));
  EXPECT_EQ(a.sink.got.back(), json({{"op", "error"}, {"id", 8}, {"message", "settings changed (version 1); refetch and retry"}}));
  b.take_notices();
  EXPECT_EQ(b.sink.got.size(), 1u);  // a refusal tells nobody

  // A commit has to reach both places: the file read here and the live bus settings checked below.
  const auto disk = runner_settings::load_file(runner.state.file());
  EXPECT_EQ(disk.sidecar.version, 1u);
  EXPECT_EQ(disk.sidecar.bus.gates.internal, Action::Deny);
  EXPECT_EQ(disk.sidecar.bus.gates.stone_internal, Action::Ask);  // kept
  EXPECT_EQ(runner.rt.bus->load()->gates.internal, Action::Deny);
  struct stat st {};
  ASSERT_EQ(::stat(runner.state.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsCommit, ConcurrentChangesOneWins) {
  Runner runner;
  Client a(1, runner), b(2, runner);
  auto outcomes = test::run_async<std::pair<bool, bool>>(
      [&]() -> asio::awaitable<std::pair<bool, bool>> {
        using namespace asio::experimental::awaitable_operators;
        // Making the awaitables starts nothing yet; both handlers run under the one co_await
        // below. Both name base 0, so whichever commits first makes the other stale.
        auto first = bus_gates_set(a.asker, runner.place(), gates(1, 0));
        auto second = bus_gates_set(b.asker, runner.place(), gates(2, 0));
        auto both = co_await ombrel_config_common::async::serialized(std::move(first) && std::move(second));
        co_return std::pair{std::get<0>(both), std::get<1>(both)};
      },
      2);
  // Exactly one may succeed. Which one is left open, so the loser is picked from the outcome, and
  // it must be told about version 1.
  EXPECT_NE(outcomes.first, outcomes.second);
  auto& loser = outcomes.first ? b.sink.got : a.sink.got;
  EXPECT_EQ(loser.back()["message"], "settings changed (version 1); refetch and retry");
}

TEST(SettingsCommit, FileChangedUnderneath) {
  Runner runner;
  Client a(1, runner);
  // The runtime runs version 5; someone wrote version 7 by hand with a rule.
  runner_settings::SettingsSidecar live;
  live.version = 5;
  // Puts version 5 into memory only; the file still has to be written.
  runner.rt.adopt(live);
  runner_settings::SettingsSidecar hand;
  hand.version = 7;
  hand.bus.rules.push_back({"r-hand00", "*", "*", Action::Deny, runner_settings::RuleScope::No,
                            runner_settings::BusRuleOrigin::user(), 1, std::nullopt});
  ASSERT_TRUE(runner_settings::save(hand));

  // Base 5 matches the live version, so only the comparison with the file (7) can stop this
  // change. Without it the hand-written rule would be overwritten.
  EXPECT_FALSE(run_handler([&] { return bus_gates_set(a.asker, runner.place(), gates(3, 5)); }));
  EXPECT_EQ(a.sink.got.back()["message"],
            "runner-settings.json changed underneath us (on disk 7, expected 5) — mutation refused; reload and try "
            "again");
  // The refusal also adopts the file, so the live version becomes 7 and a client that fetches
  // again sees the hand edit.
  EXPECT_EQ(runner.rt.version.load(), 7u);
  EXPECT_EQ(runner.rt.bus->load()->rules.size(), 1u);  // the hand edit is live now
  // With base 7 the live version and the file agree. The result is version 8, and the rule from
  // the hand edit is still in the file.
  EXPECT_TRUE(run_handler([&] { return bus_gates_set(a.asker, runner.place(), gates(4, 7)); }));
  EXPECT_EQ(a.sink.got.back()["version"], 8);
  EXPECT_EQ(runner_settings::load().sidecar.bus.rules.size(), 1u);

  // Deleted: reads as version 0.
  fs::remove(runner.state.file());
  // Base 8 is the live version, but the missing file counts as 0, so this is the same mismatch as
  // before. The defaults are adopted, and the next request must name base 0.
  EXPECT_FALSE(run_handler([&] { return bus_gates_set(a.asker, runner.place(), gates(5, 8)); }));
  EXPECT_EQ(a.sink.got.back()["message"],
            "runner-settings.json changed underneath us (on disk 0, expected 8) — mutation refused; reload and try "
            "again");
  EXPECT_TRUE(run_handler([&] { return bus_gates_set(a.asker, runner.place(), gates(6, 0)); }));
  const auto disk = runner_settings::load();
  // Counting starts again at 1, and the rule does not come back from memory.
  EXPECT_EQ(disk.sidecar.version, 1u);
  EXPECT_TRUE(disk.sidecar.bus.rules.empty());
}

TEST(SettingsCommit, UnreadableFileThenCorrupt) {
  Runner runner;
  Client a(1, runner);
  // Cut off after the first field, so the text does not parse.
  runner.state.write("{\"version\": 0,");
  EXPECT_FALSE(run_handler([&] { return bus_gates_set(a.asker, runner.place(), gates(1, 0)); }));
  EXPECT_EQ(a.sink.got.back()["message"], "runner-settings.json became unreadable — mutation refused");
  // The file is valid again, yet the next change is refused with another message: the first
  // failure marked the runtime as not intact, and a repaired file alone does not lift that. The
  // version stays 0 throughout.
  runner.state.write("{}");
  Request::BusMailSet mail{2, 0, false};
  EXPECT_FALSE(run_handler([&] { return bus_mail_set(a.asker, runner.place(), mail); }));
  EXPECT_EQ(a.sink.got.back()["message"], "runner-settings.json is corrupt — mutations refused until it is fixed");
  EXPECT_EQ(runner.rt.version.load(), 0u);
}

TEST(SettingsCommit, RulesRootsAndMail) {
  Runner runner;
  Client a(1, runner);
  runner_settings::SettingsSidecar s;
  // Two rules share the id r-a, to show what a removal does with duplicates.
  for (const char* id : {"r-a", "r-b", "r-a"})
    s.bus.rules.push_back({id, "*", "*", Action::Deny, runner_settings::RuleScope::No,
                           runner_settings::BusRuleOrigin::user(), 1, std::nullopt});
  // Saved at version 0, equal to the live version. The handlers therefore accept the file and work
  // on its rules, although the runtime never loaded them.
  ASSERT_TRUE(runner_settings::save(s));

  Request::BusRuleRemove unknown{1, 0, "r-z"};
  EXPECT_FALSE(run_handler([&] { return bus_rule_remove(a.asker, runner.place(), unknown); }));
  EXPECT_EQ(a.sink.got.back()["message"], "no rule r-z");
  Request::BusRuleRemove twice{2, 0, "r-a"};
  // Removes both rules named r-a, leaving r-b alone, and takes the settings to version 1.
  EXPECT_TRUE(run_handler([&] { return bus_rule_remove(a.asker, runner.place(), twice); }));
  EXPECT_EQ(runner.rt.bus->load()->rules.size(), 1u);

  // The rule insertion is the bus's; here it appends what it is given.
  SetRule append = [](std::vector<runner_settings::BusRule>& rules, const ombrel_proto::BusRuleInput& in,
                      std::uint64_t now) -> std::optional<std::string> {
    // A returned text refuses the change and reaches the client word for word; nullopt lets the
    // commit go on.
    if (in.from == "host") return std::string("`host` is no rule side");
    rules.push_back({"r-new000", in.from, in.to, in.action, runner_settings::RuleScope::No,
                     runner_settings::BusRuleOrigin::user(), now, in.max_level});
    return std::nullopt;
  };
  Request::BusRuleSet bad{3, 1, {std::nullopt, "host", "*", Action::Allow, std::nullopt}};
  EXPECT_FALSE(run_handler([&] { return bus_rule_set(a.asker, runner.place(), bad, append); }));
  EXPECT_EQ(a.sink.got.back()["message"], "`host` is no rule side");
  // Base 1 again, because the refused rule did not move the version. This commit gives version 2.
  Request::BusRuleSet good{4, 1, {std::nullopt, "*", "mb-x", Action::Allow, std::nullopt}};
  EXPECT_TRUE(run_handler([&] { return bus_rule_set(a.asker, runner.place(), good, append); }));
  // The time passed to the insertion is in milliseconds since the epoch. A value in seconds would
  // be about a thousand times smaller and fail here.
  EXPECT_GT(runner.rt.bus->load()->rules.back().created_ms, 1'600'000'000'000u);

  test::TempDir folders;
  // The first root is a real folder, but one bad entry refuses the whole list, so nothing is
  // stored in part. The escaped text stands for \\server\share.
  Request::SetBrowseRoots unc{5, 2, {folders.path().string(), "\\\\server\\share"}, std::nullopt};
  EXPECT_FALSE(run_handler([&] { return set_browse_roots(a.asker, runner.place(), unc); }));
  EXPECT_EQ(a.sink.got.back()["message"], "root rejected (UNC/device path): \\\\server\\share");
  Request::SetBrowseRoots roots{6, 2, {folders.path().string()}, folders.path().string()};
  EXPECT_TRUE(run_handler([&] { return set_browse_roots(a.asker, runner.place(), roots); }));
  // The live configuration holds the resolved path, which can differ from the one sent when a link
  // lies on the way.
  EXPECT_EQ(runner.browse.load()->roots, std::vector<fs::path>{fs::canonical(folders.path())});
  // An empty list turns browsing off and is stored as an empty list, not as null. A missing
  // default folder means "leave it", so the one set by the request before stays.
  Request::SetBrowseRoots none{7, 3, {}, std::nullopt};
  EXPECT_TRUE(run_handler([&] { return set_browse_roots(a.asker, runner.place(), none); }));
  const auto disk = runner_settings::load().sidecar;
  EXPECT_EQ(disk.browse_roots, std::vector<std::string>{});
  EXPECT_EQ(disk.default_cwd, folders.path().string());  // kept
  EXPECT_FALSE(runner.browse.load()->browse_enabled());

  // Base 4 follows from the commits so far: rule removed (1), rule set (2), roots set (3), roots
  // emptied (4).
  Request::BusMailSet mail{8, 4, false};
  EXPECT_TRUE(run_handler([&] { return bus_mail_set(a.asker, runner.place(), mail); }));
  EXPECT_FALSE(runner.rt.bus->load()->mail);
}

TEST(SettingsSwitches, Plugins) {
  Runner runner;
  Client a(1, runner);
  struct Case {
    const char* name;
    bool on;
    std::vector<std::string> draws;
    bool links;
    std::string refusal;  // empty: committed
  };
  // The rows share one runner and run in order. Switching updater on needs "restart_planned" among
  // what the app says it draws; switching it off needs nothing, and neither does linker. The
  // connector is known only while plugin links are on. Names must match exactly, with no change of
  // case and no trimming.
  const Case cases[] = {
      {"updater", true, {}, false,
       "'updater' can be switched on only from an app that shows what it does — update this app"},
      {"updater", true, {"restart_planned"}, false, ""},
      {"updater", false, {}, false, ""},
      {"linker", true, {}, false, ""},
      {"connector", true, {}, false, "unknown plugin 'connector'"},
      {"connector", true, {}, true, ""},
      {"Linker", false, {}, false, "unknown plugin 'Linker'"},
      {" linker", false, {}, false, "unknown plugin ' linker'"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    runner.rt.plugin_links.store(c.links);
    // The version is read anew for each row, since only committed rows raise it. A fixed base
    // would turn later rows into stale-version refusals.
    Request::SetPluginEnabled r{++id, runner.rt.version.load(), c.name, c.on, c.draws};
    const bool committed = run_handler([&] { return set_plugin_enabled(a.asker, runner.place(), r); });
    EXPECT_EQ(committed, c.refusal.empty()) << c.name;
    if (!committed) {
      EXPECT_EQ(a.sink.got.back()["message"], c.refusal);
    }
  }
  // Just the committed rows leave a trace: updater went on and then off, linker and connector went
  // on, and the misspelt names added no entries.
  EXPECT_EQ(*runner.rt.plugins->load(), (runner_settings::PluginMap{{"connector", true}, {"linker", true}, {"updater", false}}));
}

TEST(SettingsSwitches, AgentConsent) {
  Runner runner;
  Client a(1, runner);
  // Sets what each agent is passed when started. gemini is not listed and serves as the unknown
  // agent at the end.
  runner.rt.set_agents_passed({{"claude", {"--allowedTools mcp__ov-connector__ombrel_bus,mcp__plugin_ov-connector_ov-connector__ombrel_bus"}}, {"codex", {}}});

  // Prepares the consent first, then sends the change with the current version as base, so a
  // refusal here is about the consent and not about a stale version.
  auto send = [&](Request::SetAgentConnected r, bool local = true) {
    const auto prep = prepare_agent_consent(runner.rt, r, local);
    r.base_version = runner.rt.version.load();
    return run_handler([&] { return set_agent_connected(a.asker, runner.place(), r, prep); });
  };
  Request::SetAgentConnected r;
  r.id = 1;
  r.agent = "claude";
  r.on = true;
  // claude is among the agents passed above, but it stays unknown until the bus is offered.
  EXPECT_FALSE(send(r));
  EXPECT_EQ(a.sink.got.back()["message"], "unknown agent 'claude'");  // no bus offered

  runner.rt.bus_offered.store(true);
  // Now the agent is known, but the app has not said that it can show a consent, so switching on
  // is refused.
  EXPECT_FALSE(send(r));
  EXPECT_EQ(a.sink.got.back()["message"],
            "'claude' can be connected only from an app that shows what it is given — update this app");
  r.draws = {"agent_consent"};
  // A well-formed scope that does not match the current one. Consent holds only for what the app
  // showed, so a mismatch asks it to show the text again.
  r.scope = "0123456789abcdef";
  EXPECT_FALSE(send(r));
  EXPECT_EQ(a.sink.got.back()["message"], "what 'claude' is given has changed since this app showed it: show it again");

  r.scope = *runner.rt.agent_scope("claude");
  // An overlong client name with a line break in it. What is stored is its first 80 characters,
  // followed by where the request came from: 80 times c and then ", local".
  r.client = std::string(150, 'c') + "\n" + std::string(50, 'd');
  // Surrounding blanks are trimmed, so "v3" is stored.
  r.text_version = " v3\t";
  EXPECT_TRUE(send(r));
  auto stored = runner_settings::load().sidecar.agents.at("claude");
  EXPECT_TRUE(stored.on);
  EXPECT_GT(stored.at_ms, 0);
  EXPECT_EQ(stored.by, std::string(80, 'c') + ", local");
  EXPECT_EQ(stored.text_version, "v3");
  // The live set of connected agents follows the stored consent.
  EXPECT_EQ(*runner.rt.connected->load(), runner_settings::ConnectedSet{"claude"});

  Request::SetAgentConnected off;
  off.id = 2;
  off.agent = "claude";
  off.on = false;
  // Switching off needs neither a drawn consent nor a scope, so any app can withdraw it. The entry
  // is kept with `on` false and the current scope. Without a client name it is recorded as an
  // unnamed app, and false for `local` makes it remote.
  EXPECT_TRUE(send(off, false));
  stored = runner_settings::load().sidecar.agents.at("claude");
  EXPECT_FALSE(stored.on);
  EXPECT_EQ(stored.scope, *runner.rt.agent_scope("claude"));
  EXPECT_EQ(stored.by, "an unnamed app, remote");

  // Copies the request that was accepted, with its draws and scope. Only the agent's name differs,
  // so that is what gets refused.
  Request::SetAgentConnected other = r;
  other.agent = "gemini";
  EXPECT_FALSE(send(other));
  EXPECT_EQ(a.sink.got.back()["message"], "unknown agent 'gemini'");
}

TEST(SettingsTypes, ProgramsAndEntries) {
  Runner runner;
  Client a(1, runner);
  test::TempDir dir;
  test::write_file(dir / "mytool", "#!/bin/sh\n");
  ::chmod((dir / "mytool").c_str(), 0755);
  test::write_file(dir / "plain", "x");
  ::chmod((dir / "plain").c_str(), 0644);
  fs::create_directory(dir / "folder");

  // Surrounding blanks are dropped and the resolved path is returned. It is compared with the
  // canonical path because the temporary folder may itself lie behind a link.
  EXPECT_EQ(verify_program("  " + (dir / "mytool").string() + " "), fs::canonical(dir / "mytool").string());
  EXPECT_EQ(verify_program((dir / "folder").string()).error(), "program is not a regular file");
  // The file exists and is regular, but mode 0644 has no execute bit.
  EXPECT_EQ(verify_program((dir / "plain").string()).error(), "program is not executable");
  EXPECT_EQ(verify_program("no/such/tool").error(), "program not found");
  EXPECT_EQ(verify_program("  ").error(), "program path must not be empty");
  // Two leading slashes count as a network path, just like two backslashes, and the path is
  // refused for its form.
  EXPECT_EQ(verify_program("//server/tool").error(), "program path rejected (UNC/device path)");

  EXPECT_EQ(valid_type_id("  my_tool-2 "), "my_tool-2");
  // Trimming helps only at the ends: a blank inside, a dot, an empty or blank text and a letter
  // outside ASCII are refused.
  for (auto bad : {" a b", "a.b", "", "  ", "\xC3\xA9"}) EXPECT_EQ(valid_type_id(bad), std::nullopt) << bad;

  const std::string tool = fs::canonical(dir / "mytool").string();
  // Adds the type "mytool" each time, so a second call meets the entry made by the first. The base
  // is read at the call and is therefore current.
  auto add = [&](std::uint64_t id, std::optional<std::string> label, std::vector<std::string> args) {
    return run_handler([&] {
      return add_program_type(a.asker, runner.place(), id, runner.rt.version.load(), "mytool", tool, args, label);
    });
  };
  EXPECT_TRUE(add(1, "My tool", {"-a"}));
  // The same id updates the entry instead of adding another. The arguments are replaced by -b,
  // while the missing label keeps "My tool".
  EXPECT_TRUE(add(2, std::nullopt, {"-b"}));
  auto entries = runner_settings::load().sidecar.session_types;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "My tool");
  EXPECT_EQ(entries[0].args, std::vector<std::string>{"-b"});
  // The live list is rebuilt as well, with the added type behind the built-in ones.
  EXPECT_EQ(runner.types.load()->back().program, tool);

  // Computed again for each request, so that it reflects types added or removed in between.
  auto known = [&] { return known_type_ids(runner.types, runner.rt); };
  // One version serves the next three requests: the first two are refused and leave it unchanged,
  // and the third commits.
  const std::uint64_t v = runner.rt.version.load();
  // Names a program for a built-in type. The mere presence of the field is refused over this
  // route, even when the program is called the same as the type.
  Request::UpsertSessionType with_program{3, v, {"claude", std::nullopt, "claude", std::nullopt, std::nullopt, true}};
  EXPECT_FALSE(run_handler([&] { return upsert_session_type(a.asker, runner.place(), with_program, known()); }));
  EXPECT_EQ(a.sink.got.back()["message"],
            "changing a program is not allowed over the wire (custom binaries are configured locally)");
  // An unknown id would mean a new type, and that needs a program, which this request cannot
  // carry.
  Request::UpsertSessionType nobody{4, v, {"nobody", "N", std::nullopt, std::nullopt, std::nullopt, true}};
  EXPECT_FALSE(run_handler([&] { return upsert_session_type(a.asker, runner.place(), nobody, known()); }));
  EXPECT_EQ(a.sink.got.back()["message"],
            "unknown session type 'nobody' (adding a new type requires a program, configured locally)");
  Request::UpsertSessionType label{5, v, {"claude", "Claude!", std::nullopt, std::nullopt, std::nullopt, true}};
  EXPECT_TRUE(run_handler([&] { return upsert_session_type(a.asker, runner.place(), label, known()); }));
  EXPECT_EQ(runner.types.load()->front().label, "Claude!");

  // Program arguments need the right to pick programs; program types come
  // from local connections only.
  a.asker.grants.can_pick_program = false;
  Request::UpsertSessionType args{10, runner.rt.version.load(),
                                  {"claude", std::nullopt, std::nullopt, std::vector<std::string>{"-x"}, std::nullopt, true}};
  EXPECT_FALSE(run_handler([&] { return upsert_session_type(a.asker, runner.place(), args, known()); }));
  const std::string admin = "requires admin: use the owner/local client, or enable remote admin on the runner";
  EXPECT_EQ(a.sink.got.back()["message"], admin);
  a.asker.grants.can_pick_program = true;
  a.asker.local = false;
  EXPECT_FALSE(add(11, std::nullopt, {}));
  EXPECT_EQ(a.sink.got.back()["message"], admin);
  a.asker.local = true;

  // Names only the id and the new state; the program, arguments and label come from the stored
  // entry.
  Request::SetSessionTypeEnabled disable{6, runner.rt.version.load(), "mytool", false};
  EXPECT_TRUE(run_handler([&] { return set_session_type_enabled(a.asker, runner.place(), disable, known()); }));
  EXPECT_FALSE(runner.types.load()->back().enabled);
  EXPECT_EQ(runner_settings::load().sidecar.session_types.front().program, tool);  // the entry keeps its program
  // A disabled type stays known, otherwise it could not be enabled again through the same check.
  EXPECT_TRUE(known().contains("mytool"));

  // The types that come with the runner or its configuration. They can be disabled but not
  // removed, since removal only takes out an added entry.
  auto base = base_type_ids(runner.rt);
  Request::RemoveSessionType claude{7, runner.rt.version.load(), "claude"};
  EXPECT_FALSE(run_handler([&] { return remove_session_type(a.asker, runner.place(), claude, base); }));
  EXPECT_EQ(a.sink.got.back()["message"], "'claude' is a built-in / config type — disable it instead of removing");
  const std::uint64_t before = runner.rt.version.load();
  Request::RemoveSessionType mine{8, before, "mytool"};
  EXPECT_TRUE(run_handler([&] { return remove_session_type(a.asker, runner.place(), mine, base); }));
  // Takes the new version as base, so the second removal fails because the type is gone and not
  // because the base is stale.
  mine.base_version = runner.rt.version.load();
  EXPECT_FALSE(run_handler([&] { return remove_session_type(a.asker, runner.place(), mine, base); }));
  EXPECT_EQ(a.sink.got.back()["message"], "unknown session type 'mytool'");
  // Of the two removals only the first was a change, so the version rose by one.
  EXPECT_EQ(runner.rt.version.load(), before + 1);
}

TEST(SettingsDesktop, AddCustomType) {
  Runner runner;
  Client a(1, runner);
  // This route has neither an asker nor a base version. The result is the refusal text, or nullopt
  // when the type was added.
  auto add = [&](std::string id, std::optional<std::string> label, std::vector<std::string> args,
                 std::string program) {
    return test::run_async<std::optional<std::string>>([&]() -> asio::awaitable<std::optional<std::string>> {
      co_return co_await add_custom_type(runner.place(), id, label, args, program);
    });
  };
  EXPECT_EQ(add(" a b", std::nullopt, {}, "/bin/sh"), std::string(kInvalidTypeId));
  EXPECT_EQ(add("a.b", std::nullopt, {}, "/bin/sh"), std::string(kInvalidTypeId));
  EXPECT_EQ(add("tool", std::nullopt, {}, "  "), "program path must not be empty");
  EXPECT_FALSE(fs::exists(runner.state.file()));  // nothing read or written

  // A file on disk ahead of the live version: the live version + 1 is written.
  runner_settings::SettingsSidecar ahead;
  // The runtime is at 0 while the file says 4. A client's change would be refused here; this
  // command goes ahead on the file's content and writes 0 + 1 = 1.
  ahead.version = 4;
  ahead.session_types.push_back({"tool", "Old label", "/old", std::vector<std::string>{}, std::vector<std::string>{"r"}, false});
  ASSERT_TRUE(runner_settings::save(ahead));
  // The id is trimmed and meets the stored entry. Program and arguments are replaced and the type
  // is enabled again; the label, which was not given, and the resume arguments stay.
  EXPECT_EQ(add("  tool ", std::nullopt, {"-x"}, "/usr/bin/tool"), std::nullopt);
  auto disk = runner_settings::load().sidecar;
  EXPECT_EQ(disk.version, 1u);
  ASSERT_EQ(disk.session_types.size(), 1u);
  EXPECT_EQ(disk.session_types[0].label, "Old label");
  EXPECT_EQ(disk.session_types[0].resume_args, std::vector<std::string>{"r"});
  EXPECT_EQ(disk.session_types[0].enabled, true);
  EXPECT_EQ(runner.types.load()->back().program, "/usr/bin/tool");
  a.take_notices();
  ASSERT_EQ(a.sink.got.size(), 1u);  // the desktop's own connection is told too
  // Id 0 because the client asked for nothing: it hears of the change as a notice.
  EXPECT_EQ(a.sink.got[0]["id"], 0);

  runner.state.write("not json");
  EXPECT_EQ(add("tool", std::nullopt, {}, "/bin/sh"), "runner-settings.json became unreadable");
  EXPECT_TRUE(runner.rt.intact.load());  // this command does not mark it
  // With the mark cleared by hand, the command refuses because of the mark and gives the message
  // about a corrupt file, although the file is the same as in the call before.
  runner.rt.intact.store(false);
  EXPECT_EQ(add("tool", std::nullopt, {}, "/bin/sh"), std::string(kCorruptFixFirst));
}

}  // namespace
}  // namespace ombrel_runner::ws::conn
