/*
 * Creates the empty sessions map with its mutex, under shared ownership.
 */
#include "runner/session/sessions.hpp"

namespace ombrel_runner::session {

std::shared_ptr<Sessions> new_sessions() { return std::make_shared<Sessions>(); }

}  // namespace ombrel_runner::session
