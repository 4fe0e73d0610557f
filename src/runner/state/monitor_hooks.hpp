// The start hooks of the agent monitors: the task "agent monitor" (and,
// once it is in, the instance watcher) started by the runner's start-up.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "runner/state/state.hpp"

namespace ombrel_runner::state {

// Fills `hooks.spawn_monitor` (and `hooks.spawn_instance_watch`) to start
// the monitors on `ex`.
void add_monitor_hooks(StartHooks& hooks, boost::asio::any_io_executor ex);

}  // namespace ombrel_runner::state
