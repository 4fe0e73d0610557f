// Ending sessions at quit, and the last resort every start path shares.
//
// `RunnerState::end_sessions` (declared with the state) ends the given
// sessions in two tiers: a session whose agent keeps its own conversation
// history (or whose type is no longer known) is asked to end and given a
// grace to write its conversation, 12 s minus the youngest such session's
// age, at least 2 s; every other session is stopped and waited for at most
// 1 s. Whatever still runs then goes to `join_session_commands`.
//
// `join_session_commands` tells each session that the runner is stopping,
// waits at most 1 s for the told ones to exit, and kills the process group
// of every one still running.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "runner/session/handle.hpp"

namespace ombrel_runner::state {

// The limit of each request made to a session.
inline constexpr std::chrono::milliseconds kSessionRequestLimit{1000};
// Polls of the exit waits.
inline constexpr std::chrono::milliseconds kExitPoll{20};
inline constexpr std::chrono::milliseconds kJoinPoll{10};
// The wait for starts under way at quit.
inline constexpr std::chrono::milliseconds kStartsPoll{10};
inline constexpr std::chrono::milliseconds kStartsLimit{3000};

// Tells, waits, kills. Gives the number of sessions found still running with
// a known process group after the wait (a group id below 2 is counted but
// never signalled).
boost::asio::awaitable<std::size_t> join_session_commands(std::span<const session::SessionHandle> sessions);

}  // namespace ombrel_runner::state
