/*
 * Creates the runner-wide tables: an empty sessions map with shared ownership, and two broadcast
 * channels of 64 slots each.
 */
#include "runner/ws/conn_maps.hpp"

namespace ombrel_runner::ws::conn {

std::shared_ptr<Sessions> new_sessions() { return std::make_shared<Sessions>(); }

Signals new_signals() { return ombrel_config_common::async::make_broadcast<Signal>(kSignalSlots); }

Events new_events() { return ombrel_config_common::async::make_broadcast<std::string>(kEventSlots); }

}  // namespace ombrel_runner::ws::conn
