// The app's exit: what runs once the event loop has ended. The attention
// notification is taken away first (nobody is there to click it), then the
// runner's sessions are saved for the next start and ended, within 17 s;
// the main thread waits for that, so no window event is handled meanwhile.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runner/state/state.hpp"

namespace ombrel_ardu_desktop::reap {

// The runner's own quit (the open sessions written, the gate closed, the
// sessions ended beside the wait for starts under way) under its 17 s limit.
boost::asio::awaitable<void> reap_at_quit(ombrel_runner::state::RunnerState state);

// What the shell reports about its run. Only `exit` is acted on.
enum class RunEvent { exit_requested, exit };

// On `exit`: `dismiss`, then, with a runner, `reap_at_quit` on `runtime`,
// waiting for its end. Without a runner (the joining never happened) only
// `dismiss`.
void on_run_event(RunEvent event, const std::function<void()>& dismiss,
                  const ombrel_runner::state::RunnerState* runner, boost::asio::any_io_executor runtime);

}  // namespace ombrel_ardu_desktop::reap
