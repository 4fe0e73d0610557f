/*
 * Fills the two hooks that open the endpoint's socket and later serve it, the second reading the
 * bus and links from the state as they stand when it is called.
 */
#include "runner/state/endpoint_hooks.hpp"

#include "runner/endpoint/endpoint.hpp"

namespace ombrel_runner::state {

void add_endpoint_hooks(StartHooks& hooks, const boost::asio::any_io_executor& ex, endpoint::BusCall call_bus) {
  hooks.open_endpoint = [ex](const std::optional<std::filesystem::path>& root) {
    return endpoint::Listener::open(ex, root);
  };
  hooks.serve_endpoint = [call_bus](std::shared_ptr<endpoint::Listener> listener, const RunnerState& s) {
    return endpoint::Endpoint::serve(listener, endpoint::Dispatch::joined(s.bus, s.links, call_bus));
  };
}

}  // namespace ombrel_runner::state
