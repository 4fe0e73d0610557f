// The start's bus hook: `Bus::start` with the runner's session table, client
// signals, settings and consent cells, the bus file and the endpoint's
// socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "runner/endpoint/bus_calls.hpp"
#include "runner/state/state.hpp"

namespace ombrel_runner::state {

void add_bus_hooks(StartHooks& hooks, const boost::asio::any_io_executor& ex);
// The endpoint's way to `Bus::handle`, for `add_endpoint_hooks`.
endpoint::BusCall bus_call();

}  // namespace ombrel_runner::state
