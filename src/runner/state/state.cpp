#include "runner/state/state.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "claude_state/home.hpp"
#include "claude_state/instances.hpp"
#include "codex_state/home.hpp"
#include "common/paths.hpp"
#include "runner/browse/config.hpp"
#include "runner/endpoint/listener.hpp"
#include "runner/log.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/transfer/sweep.hpp"

namespace ombrel_runner::state {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "ombrel_runner::state";

std::optional<fs::path> state_root() {
  auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) return std::nullopt;
  return *root;
}

std::optional<fs::path> this_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

void log_warnings(const browse::BrowseConfig& browse) {
  for (const auto& w : browse.warnings) log::warn(kTarget, w);
}

}  // namespace

asio::awaitable<RunnerState> RunnerState::build(cli::Resolved config, StartExtras extras, StartHooks given) {
  auto hooks = std::make_shared<const StartHooks>(std::move(given));
  const auto& h = *hooks;
  RunnerState s;
  s.hooks = hooks;
  s.pool = std::make_shared<async::BlockingPool>(std::max<std::size_t>(extras.blocking_threads, 1));
  // The stop gate exists from the start (it is open: not stopping, no start
  // under way); it joins the other handles below in the start's order.

  // The sessions map.
  s.sessions = session::new_sessions();

  // The agents' homes.
  s.claude_home = extras.claude_home_override ? *extras.claude_home_override
                                              : ombrel_claude_state::ClaudeHome::from_env().dir;
  log::info(kTarget, "claude pid domain",
            {{"pid_domain", ombrel_claude_state::local_pid_domain().value_or(std::string())}});
  s.codex_home = ombrel_codex_state::CodexHome::from_env().dir;

  // The agent files of earlier versions.
  const bool bus_on = config.bus_offered;
  if (h.take_back_agent_files) h.take_back_agent_files(s.claude_home, s.codex_home, bus_on);

  // The change and signal channels. Their first receivers are gone at
  // once: what is sent while nobody listens is dropped.
  s.changes = session::new_changes();
  s.events = session::new_events();

  // The agent monitor.
  if (h.spawn_monitor) h.spawn_monitor(s, std::chrono::milliseconds(config.monitor_period_ms));

  // Uploads, and the sweep of their folders.
  s.transfer = TransferSettings{config.transfer_root, config.transfer};
  transfer::sweep(s.transfer);

  // The open sessions of the last run, and the snapshot task.
  s.restorable = std::make_shared<RestorableList>();
  if (h.load_open_sessions) s.restorable->entries = h.load_open_sessions();
  if (h.spawn_snapshot) h.spawn_snapshot(s, s.changes.subscribe());

  // The settings file and the effective settings.
  const auto root = state_root();
  const runner_settings::LoadedSettings loaded = runner_settings::load();
  if (!loaded.intact)
    ombrel_config_common::logging::event(log::Level::error, kTarget,
               "runner-settings.json is corrupt — running on the runner.toml base; settings mutations are "
               "refused until it is fixed or removed");
  auto effective = runner_settings::build_effective(config.session_types, config.browse_roots, config.default_cwd,
                                                    loaded.sidecar);
  log_warnings(effective.browse);
  if (effective.browse.roots.empty()) log::info(kTarget, "folder browsing disabled (no browse_roots configured)");
  s.session_types = std::make_shared<SwapCell<std::vector<config::SessionTypeDef>>>(std::move(effective.session_types));
  s.browse = std::make_shared<SwapCell<browse::BrowseConfig>>(std::move(effective.browse));

  // The settings runtime.
  s.settings = std::make_shared<runner_settings::SettingsRuntime>(
      config.session_types, config.browse_roots, config.default_cwd, loaded.sidecar.version, loaded.intact,
      config.local_grants, config.remote_grants);
  s.settings->take_over.store(config.take_over);
  s.settings->bus_offered.store(bus_on);
  s.settings->adopt(loaded.sidecar);

  // The instance watcher and its recent-sessions bell.
  if (h.spawn_instance_watch) s.recent = h.spawn_instance_watch(s);
  if (!s.recent) s.recent = new_recent_bell();

  // The endpoint's socket.
  std::shared_ptr<endpoint::Listener> listener;
  if ((bus_on || extras.plugin_links) && h.open_endpoint) {
    auto opened = h.open_endpoint(root);
    if (opened) {
      listener = std::move(*opened);
      if (listener) s.endpoint_socket = std::filesystem::path(listener->path());
    } else {
      log::warn(kTarget, "endpoint: cannot open", {{"error", opened.error()}});
    }
  }

  // The plugin links and the connector beside this program.
  std::shared_ptr<endpoint::link::Links> links;
  if (extras.plugin_links) {
    const auto exe = this_executable();
    if (exe && h.connector_beside) s.connector = h.connector_beside(*exe);
    if (!s.connector) {
      const bool plugins_here = exe && h.plugins_beside && h.plugins_beside(*exe).has_value();
      if (plugins_here) {
        log::warn(kTarget, "ov-connector is not beside this program: sessions get no plugin connection");
      } else {
        log::debug(kTarget, "ov-connector is not beside this program: this build carries no installation");
      }
    }
    links = std::make_shared<endpoint::link::Links>(s.sessions, s.changes, s.claude_home, s.connector);
    links->pool = s.pool;
  }

  // The bus and the following of the agents' bus consent.
  if (bus_on && h.start_bus) {
    std::optional<fs::path> bus_file;
    if (root) bus_file = *root / "bus.json";
    s.links = links;
    s.bus = h.start_bus(s, bus_file);
    if (h.follow_consent) h.follow_consent(s);
  }

  // Serving the socket. Without one the plugin links are dropped.
  if (listener && h.serve_endpoint) {
    s.links = links;
    s.endpoint = h.serve_endpoint(listener, s);
  }
  if (!s.endpoint) s.links.reset();

  // Whether sessions can get a plugin connection.
  s.settings->plugin_links.store(s.endpoint && s.links && s.connector);

  // The plugins, when the state root and the home folder are known.
  std::shared_ptr<plugins::Plugins> plugins;
  const auto home = ombrel_config_common::paths::home_dir();
  if (root && home && h.make_plugins) {
    std::optional<fs::path> dir = extras.plugins_dir;
    if (!dir) {
      if (const auto exe = this_executable(); exe && h.plugins_beside) dir = h.plugins_beside(*exe);
    }
    plugins = h.make_plugins(dir, *root / "plugins", *home, s);
  }

  // The stop gate (open) and the plugins.
  if (plugins) s = with_plugins(std::move(s), std::move(plugins));

  // The settings watcher.
  if (h.spawn_settings_watcher) h.spawn_settings_watcher(s);
  co_return s;
}

RunnerState RunnerState::with_plugins(RunnerState s, std::shared_ptr<plugins::Plugins> plugins) {
  const auto& h = *s.hooks;
  s.plugins = std::move(plugins);
  if (h.settle_consent) h.settle_consent(s);
  if (h.spawn_auto_restart) h.spawn_auto_restart(s);
  if (h.spawn_marks) h.spawn_marks(s, s.settings->changed.subscribe());
  return s;
}

void RunnerState::reload_settings() const {
  const runner_settings::LoadedSettings loaded = runner_settings::load();
  settings->intact.store(loaded.intact);
  auto effective = runner_settings::build_effective(settings->base_types, settings->base_roots,
                                                    settings->base_default_cwd, loaded.sidecar);
  log_warnings(effective.browse);
  session_types->store(std::move(effective.session_types));
  browse->store(std::move(effective.browse));
  settings->adopt(loaded.sidecar);
}

std::vector<config::SessionTypeDef> retain_runnable_types(std::vector<config::SessionTypeDef> types) {
  std::erase_if(types, [](const config::SessionTypeDef& t) {
    if (config::program_kind(t.id) != config::ProgramKind::Shell || t.id == "shell") return false;
    return !cli::resolve_program(t.program).has_value();
  });
  return types;
}

}  // namespace ombrel_runner::state
