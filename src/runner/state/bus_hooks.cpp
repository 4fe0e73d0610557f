/*
 * Gathers the runner's shared state into the options the bus starts with, each time the start hook
 * runs.
 */
#include "runner/state/bus_hooks.hpp"

#include "runner/bus/bus.hpp"
#include "runner/launch/runner_settings.hpp"

namespace ombrel_runner::state {

void add_bus_hooks(StartHooks& hooks, const boost::asio::any_io_executor& ex) {
  // The executor is captured by value because the hook runs after this function has returned.
  hooks.start_bus = [ex](const RunnerState& s, const std::optional<std::filesystem::path>& bus_file) {
    bus::BusStart o;
    o.sessions = s.sessions;
    o.claude_home = s.claude_home;
    o.codex_home = s.codex_home;
    o.signals = s.events;
    // Without settings, both fields keep the defaults of `BusStart`.
    if (s.settings) {
      o.settings = s.settings->bus;
      o.consent = s.settings->connected;
    }
    o.session_types = s.session_types;
    o.pool = s.pool;
    o.links = s.links;
    o.bus_file = bus_file;
    o.socket_path = s.endpoint_socket;
    o.changes = s.changes;
    return bus::Bus::start(ex, std::move(o));
  };
}

endpoint::BusCall bus_call() { return endpoint::call_through_handle<bus::Bus>(); }

}  // namespace ombrel_runner::state
