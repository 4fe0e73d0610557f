// The runner's shared state and its start-up.
//
// `RunnerState` is a bundle of shared handles, built once by
// `RunnerState::build` and copied into every runner task and client
// connection; copying it copies the handles, never what is behind them.
// `build` is also the start sequence: it makes each part in a fixed order,
// starts the long-lived tasks, and goes on with less whenever a step fails;
// no step stops the start.
//
// Parts that other modules of the runner provide (the agent monitor, the
// open-sessions file, the instance watcher, the local endpoint, the bus, the
// plugins, the background tasks) are reached through `StartHooks`, called in
// the start order. A hook left empty means that part is not in this build:
// its step is skipped as if it had found nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/async/broadcast.hpp"
#include "common/async/mutex.hpp"
#include "proto/session_record.hpp"
#include "runner/launch/persisted.hpp"
#include "runner/launch/cli.hpp"
#include "runner/launch/config.hpp"
#include "runner/endpoint/link/links.hpp"
#include "runner/state/stop_gate.hpp"
#include "runner/swap_cell.hpp"
#include "runner/transfer/root.hpp"
#include "runner/session/changes.hpp"
#include "runner/state/recent_bell.hpp"
#include "runner/session/sessions.hpp"

namespace ombrel_runner {
namespace bus {
class Bus;
}
namespace browse {
struct BrowseConfig;
}
namespace runner_settings {
class SettingsRuntime;
}
namespace endpoint {
class Listener;
class Endpoint;
}  // namespace endpoint
namespace plugins {
class Plugins;
}
}  // namespace ombrel_runner

namespace ombrel_runner::state {

namespace async = ombrel_config_common::async;

using ombrel_runner::SwapCell;

using session::ChangeReceiver;
using session::Changes;
using session::Events;

// Upload settings: an optional upload folder and whether uploads are on.
using TransferSettings = transfer::TransferConfig;

// The sessions of the last run that can be restored, under one
// asynchronous mutex: the records read from open-sessions.json at start,
// less those restored, resumed or dismissed since.
struct RestorableList {
  async::AsyncMutex mutex;
  std::vector<restore::PersistedSession> entries;
};

// Conversations whose start passed the resume check but whose session is
// not in the sessions map yet. The check counts them as held here, so that
// two starts of one conversation cannot both pass it.
struct StartingConversations {
  std::mutex mutex;
  std::unordered_set<std::string> ids;
};

// What the start takes beside the start configuration.
struct StartExtras {
  // The endpoint serves plugin links to agent sessions.
  bool plugin_links = false;
  // The plugins folder; none: the one beside this program, if any.
  std::optional<std::filesystem::path> plugins_dir;
  // Claude Code's home; none: CLAUDE_CONFIG_DIR, else ~/.claude.
  std::optional<std::filesystem::path> claude_home_override;
  // Threads of the blocking worker pool.
  std::size_t blocking_threads = 8;
};

struct RunnerState;

// The runner's parts that other modules start, in the start order.
struct StartHooks {
  // Removes agent files that earlier versions left.
  std::function<void(const std::filesystem::path& claude_home, const std::filesystem::path& codex_home, bool bus_on)>
      take_back_agent_files;
  // Starts the task "agent monitor".
  std::function<void(const RunnerState&, std::chrono::milliseconds period)> spawn_monitor;
  // Reads the open sessions of the last run (empty when the file is
  // missing or unreadable).
  std::function<std::vector<restore::PersistedSession>()> load_open_sessions;
  // Starts the task "sessions snapshot" with a fresh change receiver.
  std::function<void(const RunnerState&, ChangeReceiver)> spawn_snapshot;
  // Starts the instance watcher and gives its recent-sessions bell.
  std::function<std::shared_ptr<RecentBell>(const RunnerState&)> spawn_instance_watch;
  // Opens the endpoint's socket (with the state root when known).
  std::function<std::expected<std::shared_ptr<endpoint::Listener>, std::string>(
      const std::optional<std::filesystem::path>& state_root)>
      open_endpoint;
  // The connector program, and the plugins folder, beside this program.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& exe)> connector_beside;
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& exe)> plugins_beside;
  // Starts the bus (bus file, endpoint socket), then follows the agents'
  // bus consent.
  std::function<std::shared_ptr<bus::Bus>(const RunnerState&, const std::optional<std::filesystem::path>& bus_file)>
      start_bus;
  std::function<void(const RunnerState&)> follow_consent;
  // Serves the socket with the bus and the links; starts "endpoint".
  std::function<std::shared_ptr<endpoint::Endpoint>(std::shared_ptr<endpoint::Listener>, const RunnerState&)>
      serve_endpoint;
  // Builds the plugin manager (plugins folder, copies folder, home).
  std::function<std::shared_ptr<plugins::Plugins>(const std::optional<std::filesystem::path>& plugins_dir,
                                                  const std::filesystem::path& copies_dir,
                                                  const std::filesystem::path& home, const RunnerState&)>
      make_plugins;
  // with_plugins: records the agents' passed consent, starts "auto-restart"
  // and the older-plugin marks task (with a settings change receiver).
  std::function<void(RunnerState&)> settle_consent;
  std::function<void(const RunnerState&)> spawn_auto_restart;
  std::function<void(const RunnerState&, async::BroadcastReceiver<std::uint64_t>)> spawn_marks;
  // Starts the task "runner settings reload".
  std::function<void(const RunnerState&)> spawn_settings_watcher;
};

struct RunnerState {
  // The sessions map: session id to handle, behind one asynchronous mutex.
  std::shared_ptr<session::Sessions> sessions;
  // The effective session types and browse configuration, each replaced
  // whole when the settings reload.
  std::shared_ptr<SwapCell<std::vector<config::SessionTypeDef>>> session_types;
  std::filesystem::path claude_home;
  std::filesystem::path codex_home;
  std::shared_ptr<SwapCell<browse::BrowseConfig>> browse;
  Changes changes;
  std::shared_ptr<RecentBell> recent;
  Events events;
  std::shared_ptr<RestorableList> restorable;
  TransferSettings transfer;
  std::shared_ptr<runner_settings::SettingsRuntime> settings;
  StopGate stop_gate;
  std::shared_ptr<bus::Bus> bus;
  std::shared_ptr<endpoint::Endpoint> endpoint;
  std::shared_ptr<plugins::Plugins> plugins;

  // The endpoint's plugin links, present only while the endpoint serves
  // them; and the connector program they hand to sessions.
  std::shared_ptr<endpoint::link::Links> links;
  std::optional<std::filesystem::path> connector;
  // The endpoint's socket path, once it opened; handed to agents with their
  // bus credential.
  std::optional<std::filesystem::path> endpoint_socket;
  // Conversations being started (see StartingConversations).
  std::shared_ptr<StartingConversations> starting_conversations = std::make_shared<StartingConversations>();
  // The blocking worker pool that file-system and process work runs on.
  std::shared_ptr<async::BlockingPool> pool;
  // The hooks the start used; the settings reload and later starts read them.
  std::shared_ptr<const StartHooks> hooks;

  // Runs the start sequence. Must be awaited inside the runtime: it spawns
  // tasks on the awaiting coroutine's executor. Never fails.
  static boost::asio::awaitable<RunnerState> build(cli::Resolved config, StartExtras extras = {},
                                                   StartHooks hooks = {});

  // Puts the plugin manager into the state and starts what depends on it.
  static RunnerState with_plugins(RunnerState state, std::shared_ptr<plugins::Plugins> plugins);

  // Reads `runner-settings.json` again and swaps the effective values in.
  // Does not tell the clients.
  void reload_settings() const;

  // The quit-time ending of these sessions (clones taken under the sessions
  // map with the stop gate set): own-history sessions are asked to end and
  // given a grace, the others stopped; what still runs is then told the
  // runner is stopping and its process group killed. Logs one report.
  boost::asio::awaitable<void> end_sessions(std::vector<session::SessionHandle> handles) const;
  // Waits, polling every 10 ms, until no start is under way or 3 s passed.
  boost::asio::awaitable<void> wait_for_starts() const;

  // One run of the older-plugin marks: judges every running session of an
  // enabled type and sets its mark on the handle in the sessions map; one
  // change notice when any mark changed. Runs never overlap.
  boost::asio::awaitable<void> mark_older_plugin_sets() const;
  // Once at start-up: tidies the plugin copies on the blocking pool, then
  // starts one marks run as a task of its own without waiting for it.
  boost::asio::awaitable<void> settle_plugins_at_start() const;
};

// The session types whose program can run: login shells other than
// "shell" only when their program is found; every other type is kept.
std::vector<config::SessionTypeDef> retain_runnable_types(std::vector<config::SessionTypeDef> types);

}  // namespace ombrel_runner::state
