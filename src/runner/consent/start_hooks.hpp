// How the runner's start-up and its session start reach the plugins, the
// agents' bus consent and the take-back of agent files.
//
// `add_plugin_hooks` fills the start hooks: the take-back of agent files,
// the connector and plugins folder beside the program, the consent
// follower, the plugin manager, the consent's lines, and the automatic
// restart with the older-plugin marks. The bus engine's wake-up and the
// restart routine come from their own modules and are handed in.
//
// `for_session_start` is what one session start gets (on the blocking
// pool): the plugin decision, then Claude Code's bus arguments (when Claude
// Code is connected and the connector plugin was handed out) and the Codex
// CLI's (when it is connected, the session got a bus credential and the
// connector is known). The start puts them on the command line in the order
// Claude's arguments, the `--plugin-dir` pairs, Codex's arguments.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/uuid.hpp"
#include "runner/auto_restart/task.hpp"
#include "runner/consent/follow.hpp"
#include "runner/launch/spawn_resolve.hpp"
#include "runner/plugins/plugins.hpp"
#include "runner/state/state.hpp"

namespace ombrel_runner::consent {

struct SessionStartArgs {
  plugins::StartPlugins decision;
  std::vector<std::string> claude_args;
  std::vector<std::string> codex_args;
};

boost::asio::awaitable<SessionStartArgs> for_session_start(const state::RunnerState& state,
                                                           const spawn_resolve::Launch& launch,
                                                           const ombrel_config_common::Uuid& session_id,
                                                           bool bus_credential);

struct PluginHookParts {
  // The bus engine's wake-up for the consent follower (none: nothing to wake).
  std::function<Notify(const state::RunnerState&)> bus_notice;
  // The automatic restart's routine (none: no auto-restart task).
  std::function<auto_restart::RestartRoutine(const state::RunnerState&)> restart;
};

void add_plugin_hooks(state::StartHooks& hooks, const boost::asio::any_io_executor& ex, PluginHookParts parts = {});

}  // namespace ombrel_runner::consent
