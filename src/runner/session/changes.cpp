/*
 * Builds the broadcast senders for change notices and event texts, each with its own slot
 * constant.
 */
#include "runner/session/changes.hpp"

namespace ombrel_runner::session {

Changes new_changes() { return ombrel_config_common::async::make_broadcast<Change>(kChangeSlots); }

Events new_events() { return ombrel_config_common::async::make_broadcast<std::string>(kEventSlots); }

}  // namespace ombrel_runner::session
