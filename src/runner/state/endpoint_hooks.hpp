// The start's endpoint hooks: the socket opened with the state root, the
// dispatch joined from the runner's bus and links, and the serving.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "runner/endpoint/bus_calls.hpp"
#include "runner/state/state.hpp"

namespace ombrel_runner::state {

// `call_bus` is the way to the bus's `handle` (empty: bus calls are answered
// as by a runner without a bus).
void add_endpoint_hooks(StartHooks& hooks, const boost::asio::any_io_executor& ex, endpoint::BusCall call_bus = {});

}  // namespace ombrel_runner::state
