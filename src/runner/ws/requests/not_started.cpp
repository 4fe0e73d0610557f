/*
 * Turns a failed start into its display text, adding the stored reason only for a failed spawn.
 */
#include "runner/ws/requests/not_started.hpp"

namespace ombrel_runner::ws::conn {

std::string NotStarted::to_string() const {
  switch (kind) {
    case Kind::SpawnFailed: return "spawn failed: " + reason;
    case Kind::PtyChannelClosed: return "pty channel closed";
    case Kind::Stopping: return "the runner is stopping, so no session was started";
    case Kind::Updating: return "the runner is being updated right now — try again in a moment";
  }
  // Each named kind has returned above, so only a value outside the enum gets here.
  return {};
}

}  // namespace ombrel_runner::ws::conn
