/*
 * Gives publish_event the one text that its views share.
 */
#include "runner/session/fanout.hpp"

namespace ombrel_runner::session {

std::string event_json(const ombrel_proto::Event& event) { return ombrel_proto::event_text(event); }

}  // namespace ombrel_runner::session
