/*
 * Fills the hooks that start the agent monitor and the instance watcher, handing each the home
 * paths and shared handles it needs from the state on the captured executor.
 */
#include "runner/state/monitor_hooks.hpp"

#include "runner/monitor/claude_monitor.hpp"
#include "runner/monitor/instance_watch.hpp"

namespace ombrel_runner::state {

void add_monitor_hooks(StartHooks& hooks, boost::asio::any_io_executor ex) {
  hooks.spawn_monitor = [ex](const RunnerState& state, std::chrono::milliseconds period) {
    claude_monitor::MonitorArgs args;
    args.sessions = state.sessions;
    args.claude = ombrel_claude_state::ClaudeHome{state.claude_home};
    args.codex = ombrel_codex_state::CodexHome{state.codex_home};
    args.period = period;
    args.changes = state.changes;
    args.events = state.events;
    args.pool = state.pool;
    claude_monitor::spawn_monitor(ex, std::move(args));
  };
  hooks.spawn_instance_watch = [ex](const RunnerState& state) {
    auto bell = new_recent_bell();
    instance_watch::WatchArgs args;
    args.claude = ombrel_claude_state::ClaudeHome{state.claude_home};
    args.codex = ombrel_codex_state::CodexHome{state.codex_home};
    args.pool = state.pool;
    // The callback holds its own reference to the bell, so what the watcher rings is the same
    // object the start puts into the state.
    args.ring = [bell] { bell->ring(); };
    instance_watch::spawn(ex, std::move(args));
    return bell;
  };
}

}  // namespace ombrel_runner::state
