// The task "auto-restart": restarts, one at a time, Claude Code sessions
// that run older copies of the runner's plugins, once nobody uses them.
//
// Every 30 s a pass looks at the sessions, longest waiting first, and
// announces the restart of the first that the ladder lets go (clients see
// the planned restart for 60 s). While an announcement runs, every second
// `due` looks again: input, a hold, a put-off, a stop or a gap of more than
// 5 s between two looks (the machine slept) calls it off; when its time has
// come the session is restarted through the restart routine.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runner/auto_restart/not_restarted.hpp"
#include "runner/auto_restart/verdict.hpp"
#include "runner/session/handle.hpp"
#include "runner/state/state.hpp"

namespace ombrel_runner::auto_restart {

inline constexpr std::chrono::seconds kPassPause{30};
inline constexpr std::chrono::seconds kDuePause{1};
inline constexpr std::string_view kReason = "plugins";
inline constexpr std::string_view kTarget = "ombrel_runner::auto_restart";

// The restart routine as the task calls it: ends the session's program and
// starts the same conversation again, asking the watched session's verdict
// once more just before the stop. The new session's id, or why not.
using RestartRoutine = std::function<boost::asio::awaitable<std::expected<session::SessionId, auto_restart::NotRestarted>>(
    session::SessionId, const WatchedSession&)>;

struct TaskRoad {
  RestartRoutine restart;
  Clocks clocks;
};

// Starts the task loop inside the long-running task wrapper ("auto-restart").
void spawn(const boost::asio::any_io_executor& executor, const state::RunnerState& state, TaskRoad road);

// One pass: announces at most one session, or runs `due` for the one
// announced.
boost::asio::awaitable<void> pass(const state::RunnerState& state, Seen& seen, const TaskRoad& road);
// One look at the announced session `seen.pending`.
boost::asio::awaitable<void> due(const state::RunnerState& state, const std::shared_ptr<plugins::Plugins>& plugins,
                                 Seen& seen, const TaskRoad& road);

// Longest waiting first; sessions that do not wait come last; ties keep
// their order.
std::vector<session::SessionHandle> longest_waiting_first(std::vector<session::SessionHandle> handles);

}  // namespace ombrel_runner::auto_restart
