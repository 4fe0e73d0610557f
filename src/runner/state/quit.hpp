// The runner's side of the application's quit, in its order: the open
// sessions are saved, the sessions map is locked while the stop gate is set
// and every handle cloned, then the sessions are ended while the starts
// still under way are waited for. The whole is given up after 17 s, where it
// stands.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "runner/state/state.hpp"

namespace ombrel_runner::state {

inline constexpr std::chrono::milliseconds kQuitLimit{17'000};

// Runs on a strand (or an executor of one thread): it awaits operations
// side by side, and their completions share state that is not guarded
// against two threads at once.
boost::asio::awaitable<void> quit_runner(RunnerState state);

}  // namespace ombrel_runner::state
