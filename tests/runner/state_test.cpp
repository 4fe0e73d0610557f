// The runner's start: RunnerState::build on a real io_context with two
// threads, real files under a temporary OMBREL_HOME, the log read back.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/log_capture.hpp"
#include "runner/browse/config.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/state/state.hpp"
#include "runner/ws/lists.hpp"
#include "support.hpp"

namespace ombrel_runner::state {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ombrel_test::LogCapture;
using ombrel_test::ScopedEnv;
using Lines = std::vector<std::string>;

// Runs RunnerState::build inside a temporary environment and checks what comes of it: the fields
// of the state, the hooks called on the way and the log lines written. Start sets the environment
// and runs the coroutine to its end, then state_lines and count_of read the captured log back. A
// settings file has to be in place before the build that should find it; the reload test changes
// it afterwards and calls reload_settings. The last two tests need no such start and use StopGate
// and retain_runnable_types directly.
constexpr std::string_view kCorrupt =
    "ERROR ombrel_runner::state: runner-settings.json is corrupt — running on the runner.toml base; settings "
    "mutations are refused until it is fixed or removed";
constexpr std::string_view kNoRoots = " INFO ombrel_runner::state: folder browsing disabled (no browse_roots configured)";

// The lines of the runner state's own target.
Lines state_lines(LogCapture& log) {
  Lines out;
  for (auto& l : log.lines()) {
    // Searched for anywhere in the line, because the level stands in front of the target.
    if (l.find("ombrel_runner::state:") != std::string::npos) out.push_back(l);
  }
  return out;
}

std::size_t count_of(const Lines& lines, std::string_view prefix) {
  // A prefix is enough, as fields may follow the expected text. Levels are padded to five
  // characters, so the INFO and WARN prefixes begin with a space.
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// A start with the state root and home folder inside the capture's folder.
struct Start {
  // Comes first because the members below take their paths from its folder, so it is also
  // destroyed last. The level must let DEBUG through, since one connector case counts a DEBUG
  // line.
  LogCapture log{"trace"};
  fs::path home = log.dir().path() / "home";
  ScopedEnv ombrel_home{"OMBREL_HOME", log.dir().path().string()};
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", (log.dir().path() / "claude").string()};
  ScopedEnv codex{"CODEX_HOME", (log.dir().path() / "codex").string()};

  // Makes the home folder but not the state root, so a test that writes a settings file has to
  // create root() first.
  Start() { fs::create_directories(home); }
  fs::path root() const { return log.dir().path() / ".ombrel"; }

  RunnerState build(StartExtras extras = {}, StartHooks hooks = {}, bool with_home = true) {
    // HOME goes on naming the removed folder, which is a different case from HOME being unset.
    if (!with_home) fs::remove_all(home);
    // The coroutine reaches its captures through the closure, which stays alive as run_async's
    // parameter while that call waits for the end.
    return test::run_async<RunnerState>(
        [&]() -> asio::awaitable<RunnerState> {
          co_return co_await RunnerState::build(cli::Resolved::for_ardu(), extras, hooks);
        },
        2);
  }
};

TEST(RunnerStateBuild, ThisEditionStartsWithoutBusEndpointOrPlugins) {
  Start s;
  auto state = s.build();
  EXPECT_TRUE(state.sessions);
  EXPECT_TRUE(state.sessions->map.empty());
  EXPECT_FALSE(state.bus);
  EXPECT_FALSE(state.endpoint);
  EXPECT_FALSE(state.plugins);
  EXPECT_FALSE(state.links);
  EXPECT_EQ(state.claude_home, s.log.dir().path() / "claude");
  EXPECT_EQ(state.codex_home, s.log.dir().path() / "codex");
  EXPECT_FALSE(state.settings->plugin_links.load());
  EXPECT_FALSE(state.settings->take_over.load());
  // No settings file was written: a missing file is not a corrupt one, so intact holds and the
  // version is 0.
  EXPECT_TRUE(state.settings->intact.load());
  EXPECT_EQ(state.settings->version.load(), 0u);
  ASSERT_TRUE(state.recent);
  // The home folder is the one browse root; "shell" is always offered.
  EXPECT_EQ(state.browse->load()->roots, std::vector<fs::path>{s.home});
  // Loaded once, so that begin and end belong to the same list.
  const auto types = state.session_types->load();
  EXPECT_TRUE(std::any_of(types->begin(), types->end(), [](auto& t) { return t.id == "shell"; }));
  const Lines lines = state_lines(s.log);
  // The prefix stops at the equals sign, so the test passes with whatever domain the machine
  // reports.
  EXPECT_EQ(count_of(lines, " INFO ombrel_runner::state: claude pid domain pid_domain="), 1u);
  EXPECT_EQ(count_of(lines, "ERROR"), 0u);
  EXPECT_EQ(count_of(lines, kNoRoots), 0u);
}

TEST(RunnerStateBuild, ACorruptSettingsFileGivesExactlyOneErrorAndTheStartGoesOn) {
  // An empty file, broken JSON, a negative version, a fractional one and text after the closing
  // brace all count as corrupt. Each text gets its own Start and so its own log, which makes the
  // expected count 1 every time.
  for (const std::string text : {"", "{not json", "{\"version\": -1}", "{\"version\": 1.5}", "{\"version\": 1} x"}) {
    Start s;
    fs::create_directories(s.root());
    test::write_file(s.root() / "runner-settings.json", text);
    auto state = s.build();
    EXPECT_FALSE(state.settings->intact.load()) << text;
    EXPECT_TRUE(state.sessions) << text;
    EXPECT_EQ(count_of(state_lines(s.log), kCorrupt), 1u) << text;
  }
}

TEST(RunnerStateBuild, AReadableSettingsFileGivesItsVersion) {
  Start s;
  fs::create_directories(s.root());
  test::write_file(s.root() / "runner-settings.json", "{\"version\": 7}");
  auto state = s.build();
  EXPECT_TRUE(state.settings->intact.load());
  EXPECT_EQ(state.settings->version.load(), 7u);
  EXPECT_EQ(count_of(state_lines(s.log), "ERROR"), 0u);
}

TEST(RunnerStateBuild, WithoutBrowseRootsBrowsingIsOff) {
  Start s;
  auto state = s.build({}, {}, /*with_home=*/false);
  EXPECT_TRUE(state.browse->load()->roots.empty());
  EXPECT_FALSE(state.browse->load()->browse_enabled());
  EXPECT_EQ(count_of(state_lines(s.log), kNoRoots), 1u);
}

TEST(RunnerStateBuild, NoStateRootNoHomeTheStartStillSucceeds) {
  Start s;
  // OMBREL_HOME names a file: the state root cannot be made.
  test::write_file(s.log.dir().path() / "a-file", "x");
  // Declared after s, so these two override the values set by Start and go out of scope before it
  // does.
  ScopedEnv bad_root("OMBREL_HOME", (s.log.dir().path() / "a-file").string());
  ScopedEnv no_home("HOME", std::nullopt);
  StartExtras extras;
  extras.plugin_links = true;
  StartHooks hooks;
  bool asked_for_plugins = false;
  // The flag is needed because a null result alone would look the same as a hook that was never
  // called.
  hooks.make_plugins = [&](auto&&...) -> std::shared_ptr<plugins::Plugins> {
    asked_for_plugins = true;
    return nullptr;
  };
  auto state = s.build(extras, hooks);
  EXPECT_TRUE(state.sessions);
  EXPECT_TRUE(state.settings->intact.load());
  // Plugin links were asked for, yet the start never gets as far as making the plugins.
  EXPECT_FALSE(asked_for_plugins);
  EXPECT_FALSE(state.plugins);
}

TEST(RunnerStateBuild, PluginLinksOnOpenTheEndpointAndReportTheConnector) {
  // The first row fails at the endpoint. The other two get past it and differ only in whether a
  // plugins folder is found, which decides between a WARN and a DEBUG line for the same missing
  // connector.
  struct Case {
    bool endpoint_opens;
    bool plugins_beside;
    std::string_view expected;
  };
  const Case cases[] = {
      {false, false, " WARN ombrel_runner::state: endpoint: cannot open error=\"address in use\""},
      {true, true, " WARN ombrel_runner::state: ov-connector is not beside this program: sessions get no plugin connection"},
      {true, false,
       "DEBUG ombrel_runner::state: ov-connector is not beside this program: this build carries no installation"},
  };
  for (const auto& c : cases) {
    Start s;
    StartExtras extras;
    extras.plugin_links = true;
    StartHooks hooks;
    std::optional<fs::path> asked_root;
    hooks.open_endpoint = [&](const std::optional<fs::path>& root)
        -> std::expected<std::shared_ptr<endpoint::Listener>, std::string> {
      asked_root = root;
      if (!c.endpoint_opens) return std::unexpected("address in use");
      // A null listener is a success without anything that serves, so the start goes on to the
      // connector report but still ends without links.
      return std::shared_ptr<endpoint::Listener>();
    };
    hooks.plugins_beside = [&](const fs::path&) -> std::optional<fs::path> {
      if (c.plugins_beside) return fs::path("/opt/plugins");
      return std::nullopt;
    };
    auto state = s.build(extras, hooks);
    EXPECT_EQ(asked_root, std::optional<fs::path>(s.root())) << c.expected;
    EXPECT_EQ(count_of(state_lines(s.log), c.expected), 1u) << c.expected;
    // Without a serving endpoint the links are dropped; no plugin connection.
    EXPECT_FALSE(state.links);
    // The extras only ask for plugin links; this flag tells the outcome, so it is false in all
    // three rows.
    EXPECT_FALSE(state.settings->plugin_links.load());
  }
}

TEST(RunnerStateBuild, HooksRunInTheStartOrder) {
  Start s;
  std::vector<std::string> order;
  StartHooks hooks;
  hooks.take_back_agent_files = [&](auto&, auto&, bool bus_on) {
    EXPECT_FALSE(bus_on);
    order.push_back("take back");
  };
  hooks.spawn_monitor = [&](const RunnerState& st, std::chrono::milliseconds period) {
    EXPECT_TRUE(st.changes && st.events);
    EXPECT_EQ(period, std::chrono::milliseconds(2000));
    order.push_back("monitor");
  };
  hooks.load_open_sessions = [&] {
    order.push_back("open sessions");
    // Two default sessions are enough: the snapshot hook below finds both in restorable, which
    // shows that they were stored before it ran.
    return std::vector<restore::PersistedSession>(2);
  };
  hooks.spawn_snapshot = [&](const RunnerState& st, ChangeReceiver) {
    EXPECT_EQ(st.restorable->entries.size(), 2u);
    order.push_back("snapshot");
  };
  hooks.spawn_instance_watch = [&](const RunnerState& st) {
    EXPECT_TRUE(st.settings);
    order.push_back("instance watch");
    return state::new_recent_bell();
  };
  hooks.spawn_settings_watcher = [&](const RunnerState& st) {
    EXPECT_TRUE(st.recent);
    order.push_back("settings watcher");
  };
  // The returned state is dropped, since the hooks have made their checks during the build.
  s.build({}, hooks);
  // Comparing the whole list also catches a hook that is left out or called twice.
  EXPECT_EQ(order, (std::vector<std::string>{"take back", "monitor", "open sessions", "snapshot",
                                             "instance watch", "settings watcher"}));
}

TEST(RunnerStateBuild, ChangeNoticesBeforeASubscriptionAreLostAndReceiversSeeTheirOwn) {
  Start s;
  auto state = s.build();
  state.changes.send(5);  // nobody listens yet
  auto rx = state.changes.subscribe();
  auto copy = state;  // copies share the channel
  copy.changes.send(7);
  auto got = rx.try_receive();
  ASSERT_TRUE(got && got->message);
  // Getting 7 and not 5 shows that a receiver starts at its own subscription, and that a send
  // through the copy reaches it.
  EXPECT_EQ(*got->message, 7u);
  EXPECT_FALSE(rx.try_receive());
}

TEST(RunnerStateBuild, ReloadSwapsTheSettingsWhole) {
  Start s;
  auto state = s.build();
  // Kept across the reload, so that the old and the new list exist side by side for the
  // comparisons below.
  const auto before = state.session_types->load();
  fs::create_directories(s.root());
  test::write_file(s.root() / "runner-settings.json", "{\"version\": 3}");
  state.reload_settings();
  EXPECT_EQ(state.settings->version.load(), 3u);
  EXPECT_NE(state.session_types->load(), before);  // a new value, the old one untouched
  EXPECT_EQ(*state.session_types->load(), *before);
  // A lone brace cannot be parsed; the reload reports that through intact and does not throw.
  test::write_file(s.root() / "runner-settings.json", "{");
  state.reload_settings();
  EXPECT_FALSE(state.settings->intact.load());
}

TEST(StopGateUse, AGuardTakenBeforeTheStopSeesItAndItsDropUncounts) {
  StopGate gate;
  {
    auto guard = gate.begin_start();
    ASSERT_TRUE(guard);
    EXPECT_EQ(gate.starting(), 1u);
    EXPECT_FALSE(guard->stopping());
    // The stop comes while one start is still counted: that start learns of it through its guard,
    // and new ones are refused.
    gate.stop();
    EXPECT_TRUE(guard->stopping());
    EXPECT_FALSE(gate.begin_start());
    // The refused attempt above must leave the count alone, or it would never get back to 0.
    EXPECT_EQ(gate.starting(), 1u);
  }
  EXPECT_EQ(gate.starting(), 0u);
  EXPECT_TRUE(gate.stopping());
}

TEST(RunnableTypes, LoginShellsNeedTheirProgramOthersStay) {
  auto type = [](std::string id, std::string program) {
    config::SessionTypeDef t;
    t.id = std::move(id);
    t.program = std::move(program);
    return t;
  };
  // Only bash has a program that exists. The missing programs of fish and zsh remove them, while
  // claude, shell and mytool stay although theirs are missing too.
  const std::vector<config::SessionTypeDef> in = {
      type("claude", "no-such-claude-here"), type("bash", "sh"),          type("fish", "no-such-fish-here"),
      type("shell", "no-such-shell-here"),  type("mytool", "no-such-x"), type("zsh", "no-such-zsh-here")};
  std::vector<std::string> kept;
  for (auto& t : retain_runnable_types(in)) kept.push_back(t.id);
  // Four of the six remain, in their original order.
  EXPECT_EQ(kept, (std::vector<std::string>{"claude", "bash", "shell", "mytool"}));
  EXPECT_TRUE(retain_runnable_types({}).empty());
}

}  // namespace
}  // namespace ombrel_runner::state
