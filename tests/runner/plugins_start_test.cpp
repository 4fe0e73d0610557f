// The plugins of a session start: the shipped folders go through the gate
// and the copies into `--plugin-dir` pairs and environment; the proxy
// exemption; grouped warnings; which running sessions hold older copies.
// Claude Code is a fake `claude` script asked by the real version probe.
#include <algorithm>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "common/temp_env.hpp"
#include "runner/consent/start_hooks.hpp"
#include "runner/launch/cli.hpp"
#include "runner/plugins/copies.hpp"
#include "runner/plugins/gate.hpp"
#include "runner/state/state.hpp"
#include "support.hpp"

namespace ombrel_runner::plugins {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using Env = std::vector<std::pair<std::string, std::string>>;

// Builds a manager from the real shipped plugins with everything else below a temporary folder. A
// test takes a session from it, passes that to the manager and looks at the copies under
// state/plugins.
struct Runner {
  TempDir tmp;
  std::shared_ptr<SwitchCell> switches = std::make_shared<SwitchCell>(Switches{});
  std::shared_ptr<Plugins> p;
  fs::path claude = tmp / "bin" / "claude";
  explicit Runner(const std::string& version = "2.1.299") {
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "home" / ".claude");
    set_version(version);
    p = Plugins::create(fs::path(OMBREL_SOURCE_DIR) / "plugins", tmp / "state" / "plugins", tmp / "home", switches,
                        transfer::TransferConfig{tmp / "transfer", true});
    // Without a configuration folder of its own, the manager falls back to .claude under the
    // temporary home, which the tests can fill.
    p->claude_dir.reset();
    p->cwd = tmp / "project";
    p->managed_dir = (tmp / "managed").string();
    p->endpoint_address = (tmp / "endpoint.sock").string();
    p->connector_program = tmp / "bin" / "ov-connector";
  }
  // Needed because a StartedRunner is also held and destroyed through a pointer to Runner.
  virtual ~Runner() = default;
  void set_version(const std::string& version) {
    // A new file each time: the probe keeps answers per program file.
    claude = tmp / "bin" / ("claude-" + version);
    // The output carries the "(Claude Code)" mark, without which the version probe would find no
    // version.
    write_file(claude, "#!/bin/sh\necho '" + version + " (Claude Code)'\n", true);
  }
  // The program path is copied at the time of the call, so sessions taken earlier keep the old
  // program when the claude field changes.
  Session session(Env env = {}) const { return Session{"claude", claude.string(), std::move(env), std::nullopt}; }
};

std::vector<std::string> names(const std::vector<Handed>& h) {
  std::vector<std::string> out;
  for (const auto& x : h) out.push_back(x.name);
  return out;
}

// Gives the first match only; a later pair with the same name goes unseen.
std::optional<std::string> value_of(const Env& env, const std::string& name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return std::nullopt;
}

bool logged(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(PluginStart, AClaudeSessionGetsFourPluginsAndTheirEnvironment) {
  // Both variables are unset for this test, so that a proxy setting of the machine cannot mix into
  // the expected values.
  ombrel_test::ScopedEnv a("NO_PROXY", std::nullopt), b("no_proxy", std::nullopt);
  Runner r;
  const auto id = ombrel_config_common::Uuid::v7();
  const auto got = r.p->for_start(r.session(), id);
  EXPECT_EQ(names(got.plugins), (std::vector<std::string>{"media-support", "attachment-marks", "linker", "connector"}));
  for (const auto& h : got.plugins) {
    // A copy lies at root, plugin name, fingerprint. The fingerprint is the baked one, so a
    // changed shipped folder leads to a new place instead of overwriting a copy in use.
    EXPECT_EQ(h.dir, r.tmp / "state" / "plugins" / h.name / std::string(*baked(h.name)));
    // diff ends with 0 only when both trees hold the same files with the same content.
    EXPECT_EQ(std::system(("diff -r '" + (fs::path(OMBREL_SOURCE_DIR) / "plugins" / h.name).string() + "' '" +
                           h.dir.string() + "'").c_str()),
              0);
  }
  const auto args = args_of(got.plugins);
  // Four plugins with a flag and a path each make eight arguments; the test stops here on any
  // other count, because args[7] is read below.
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[0], "--plugin-dir");
  EXPECT_EQ(args[7], got.plugins[3].dir.string());
  EXPECT_TRUE(value_of(got.env, "OMBREL_TRANSFER_DIR"));
  EXPECT_EQ(value_of(got.env, "OMBREL_ENDPOINT"), r.p->endpoint_address);
  EXPECT_EQ(value_of(got.env, "OMBREL_CONNECTOR"), r.p->connector_program->string());
  EXPECT_EQ(value_of(got.env, "NO_PROXY"), "127.0.0.1");
  EXPECT_EQ(value_of(got.env, "no_proxy"), "127.0.0.1");
  // The updater is off unless switched on, so its variable must not appear.
  EXPECT_FALSE(value_of(got.env, "OMBREL_UPDATER_NOTE"));
  EXPECT_TRUE(got.pictures);
  // The same copies again, none made anew.
  EXPECT_EQ(r.p->for_start(r.session(), id).plugins, got.plugins);
}

// 2.1.296 is enough for the other three plugins but not for the connector. Its endpoint variable
// and the proxy exemption are left out along with it.
TEST(PluginStart, OlderClaudeCodeLeavesTheConnectorOut) {
  ombrel_test::LogCapture log;
  Runner r("2.1.296");
  const auto got = r.p->for_start(r.session(), ombrel_config_common::Uuid::v7());
  EXPECT_EQ(names(got.plugins), (std::vector<std::string>{"media-support", "attachment-marks", "linker"}));
  EXPECT_FALSE(value_of(got.env, "OMBREL_ENDPOINT"));
  EXPECT_FALSE(value_of(got.env, "NO_PROXY"));
  EXPECT_TRUE(logged(log.lines(), "INFO ombrel_runner::plugins: the session starts without this plugin "
                                  "plugin=\"connector\" why=\"Claude Code 2.1.296 is older than 2.1.299\""));
}

TEST(PluginStart, OtherAgentsAndRefusals) {
  ombrel_test::LogCapture log;
  Runner r;
  // A session of another agent, or one that names no agent, gets no plugins at all.
  EXPECT_TRUE(r.p->passed(Session{"codex", "/bin/codex", {}, std::nullopt}).empty());
  EXPECT_TRUE(r.p->passed(Session{std::nullopt, "/bin/sh", {}, std::nullopt}).empty());
  // An unreadable installed list: one warning naming every plugin that got there.
  fs::create_directories(r.tmp / "home" / ".claude" / "plugins" / "installed_plugins.json");
  EXPECT_TRUE(r.p->passed(r.session()).empty());
  const auto lines = log.lines();
  EXPECT_TRUE(logged(lines, "WARN ombrel_runner::plugins: the session starts without these plugins "
                            "plugins=\"media-support, attachment-marks, linker, connector\""));
  // The shared warning takes the place of the single lines, so the same cause is not logged once
  // per plugin.
  EXPECT_FALSE(logged(lines, "the session starts without this plugin plugin=\"linker\""));
}

TEST(PluginStart, AUserPluginOfTheSameNameAndACopiesRootThatIsALink) {
  Runner r;
  // The part before the "@" is what counts, so ov-linker from any source takes the name and only
  // the linker is dropped.
  write_file(r.tmp / "home" / ".claude" / "settings.json", R"({"enabledPlugins": {"ov-linker@mine": true}})");
  EXPECT_EQ(names(r.p->passed(r.session())),
            (std::vector<std::string>{"media-support", "attachment-marks", "connector"}));
  Runner linked;
  fs::create_directories(linked.tmp / "state");
  fs::create_directories(linked.tmp / "elsewhere");
  // The copies root is a link to another folder. Neither preparing copies nor the tidy may write
  // or delete through it, so no plugin passes and the folder behind it stays empty.
  fs::create_directory_symlink(linked.tmp / "elsewhere", linked.tmp / "state" / "plugins");
  EXPECT_TRUE(linked.p->passed(linked.session()).empty());
  linked.p->tidy_at_start({});
  EXPECT_TRUE(fs::is_empty(linked.tmp / "elsewhere"));
}

TEST(PluginStart, ProxyExemption) {
  struct Case {
    Env env;
    std::optional<std::string> upper, lower;  // pairs added; none: no pair
  };
  const std::vector<Case> cases = {
      {{}, "127.0.0.1", "127.0.0.1"},
      {{{"NO_PROXY", "localhost"}}, "localhost,127.0.0.1", "localhost,127.0.0.1"},
      {{{"NO_PROXY", "*"}}, std::nullopt, "*"},
      {{{"NO_PROXY", "127.0.0.1, localhost"}}, std::nullopt, "127.0.0.1,localhost"},
      {{{"NO_PROXY", "a"}, {"NO_PROXY", "b"}, {"no_proxy", "b,,c"}}, "b,c,127.0.0.1", "b,c,127.0.0.1"},
  };
  ombrel_test::ScopedEnv a("NO_PROXY", std::nullopt), b("no_proxy", std::nullopt);
  Runner r;
  for (const auto& c : cases) {
    const auto got = r.p->for_start(r.session(c.env), ombrel_config_common::Uuid::v7());
    EXPECT_EQ(value_of(got.env, "NO_PROXY"), c.upper);
    EXPECT_EQ(value_of(got.env, "no_proxy"), c.lower);
  }
}

// Compares the plugin folders in a running session's arguments with what a start would hand out
// now. The first launch has all four plugins, the second lacks attachment-marks, and the third is
// a shell and is never marked.
TEST(PluginStart, OlderSets) {
  Runner r;
  const fs::path root = r.tmp / "state" / "plugins";
  const auto launch = [&](std::vector<std::string> with) {
    std::vector<std::string> args{"--resume", "x"};
    for (const auto& name : with) {
      args.emplace_back("--plugin-dir");
      // The ending "-2" stands for a numbered slot of the current fingerprint, which counts as up
      // to date just like the plain folder.
      args.push_back((root / name / (std::string(*baked(name)) + "-2")).string());
    }
    return SessionLaunch{r.claude.string(), {}, args, "claude", std::nullopt};
  };
  const std::vector<std::string> now = {"media-support", "attachment-marks", "linker", "connector"};
  std::vector<SessionLaunch> launches = {launch(now), launch({"media-support", "linker", "connector"}),
                                         SessionLaunch{"/bin/sh", {}, {}, "shell", std::nullopt}};
  EXPECT_EQ(r.p->older_sets(launches), (std::vector<bool>{false, true, false}));
  // Turning the updater on makes the first launch older as well, since it was started without it.
  r.switches->store(Switches{{"updater", true}});
  EXPECT_EQ(r.p->older_sets(launches), (std::vector<bool>{true, true, false}));
  // A session that cannot be judged now is never marked.
  r.claude = r.tmp / "bin" / "gone";
  // The program no longer exists, so its version cannot be asked. The answer falls back to false
  // although the same launch was marked just before.
  launches[0].program = r.claude.string();
  EXPECT_EQ(r.p->older_sets(launches)[0], false);
}

// Follows one plugin through its slots: the plain fingerprint folder is slot 0, and the same path
// with "-1" is slot 1.
TEST(PluginStart, AChangedCopyIsReplacedAndTheTidyKeepsWhatSessionsUse) {
  Runner r;
  auto first = r.p->passed(r.session());
  ASSERT_EQ(first.size(), 4u);
  const fs::path slot0 = first[2].dir;
  // An extra file changes the fingerprint of the copy, so the next start must not hand it out
  // again. The damaged slot is left in place and the next one is used.
  write_file(slot0 / "extra.txt", "x");
  const auto second = r.p->passed(r.session());
  const fs::path slot1 = slot0.string() + "-1";
  EXPECT_EQ(second[2].dir, slot1);
  fs::create_directories(slot0.parent_path() / std::string(64, 'a'));  // an older fingerprint
  // The session names a folder inside slot 1, which is enough to keep the whole slot. The folder
  // with the older fingerprint is named by no session and goes.
  r.p->tidy_at_start({{slot1 / "sub"}});
  EXPECT_TRUE(fs::exists(slot1));
  EXPECT_FALSE(fs::exists(slot0.parent_path() / std::string(64, 'a')));
  // With no sessions left the numbered slot goes too, while the plain slot of the current
  // fingerprint stays even when nobody uses it.
  r.p->tidy_at_start({});
  EXPECT_FALSE(fs::exists(slot1));
  EXPECT_TRUE(fs::exists(slot0));
}

// The manager as the runner's start makes it (the start hooks' own
// `make_plugins`, with this runner's sessions map, empty), otherwise set up
// as `Runner`'s.
struct StartedRunner : Runner {
  state::RunnerState state;
  // The base constructor has already filled the temporary folder and made a manager of its own;
  // that manager is replaced below by the one from the built state.
  StartedRunner() {
    // Both variables have to be set before the build and hold until the constructor ends, so the
    // runner's own files land in the temporary folder.
    ombrel_test::ScopedEnv root("OMBREL_HOME", (tmp / "root").string());
    ombrel_test::ScopedEnv home("HOME", (tmp / "home").string());
    state::StartHooks all;
    consent::add_plugin_hooks(all, test::io().get_executor());
    state::StartHooks hooks;
    // Only this hook is taken over; the others stay unset, so the build does not run them.
    hooks.make_plugins = all.make_plugins;
    state::StartExtras extras;
    extras.plugins_dir = fs::path(OMBREL_SOURCE_DIR) / "plugins";
    state = test::run_async<state::RunnerState>(
        [&]() -> asio::awaitable<state::RunnerState> {
          co_return co_await state::RunnerState::build(cli::Resolved::for_ardu(), extras, hooks);
        },
        2);
    p = state.plugins;
    // A missing manager is left for the test's own assertion on p to report.
    if (!p) return;
    p->claude_dir.reset();
    p->cwd = tmp / "project";
    p->managed_dir = (tmp / "managed").string();
    p->endpoint_address = (tmp / "endpoint.sock").string();
    p->connector_program = tmp / "bin" / "ov-connector";
  }
};

// While a copy is prepared, a slot counts as free only when the processes
// probe knows it unused; the manager's probe does not know (a Claude Code
// process started outside this runner may use any slot), so the slots stay,
// even though no session of this runner names them: not with a sessions view
// that names none, nor in the manager the runner's start makes.
TEST(PluginStart, PreparationFreesNoSlotWhileTheProcessesProbeDoesNotKnow) {
  for (const bool at_start : {false, true}) {
    std::unique_ptr<Runner> r;
    if (at_start) {
      r = std::make_unique<StartedRunner>();
    } else {
      r = std::make_unique<Runner>();
      // std::in_place makes a value that holds an empty list, meaning that the sessions are known
      // and there are none. An empty optional would mean something else.
      r->p->sessions_view = [] { return std::optional<std::vector<std::vector<std::string>>>(std::in_place); };
    }
    ASSERT_TRUE(r->p) << at_start;
    const auto first = r->p->passed(r->session());
    ASSERT_EQ(first.size(), 4u) << at_start;
    const fs::path slot0 = first[2].dir;
    // Spoils slot 0 before it is copied, so every numbered slot carries the same extra file and
    // none matches the fingerprint.
    write_file(slot0 / "extra.txt", "x");
    for (int k = 1; k <= copy::kLastSlot; ++k)
      fs::copy(slot0, slot0.string() + "-" + std::to_string(k), fs::copy_options::recursive);
    // All slots from 0 to kLastSlot are now taken by spoiled copies and none may be freed, so the
    // linker finds no place and is left out. The other plugins have their own slots and still
    // pass.
    const auto second = r->p->passed(r->session());
    EXPECT_EQ(names(second), (std::vector<std::string>{"media-support", "attachment-marks", "connector"})) << at_start;
    for (int k = 1; k <= copy::kLastSlot; ++k)
      EXPECT_TRUE(fs::exists(slot0.string() + "-" + std::to_string(k))) << k << " " << at_start;
  }
}

}  // namespace
}  // namespace ombrel_runner::plugins
