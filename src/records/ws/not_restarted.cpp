/*
 * Puts a restart that did not happen into words twice: a sentence for the reader and a debug form
 * made of the kind's name and its payload. Both switch on the kind, which decides whether hold or
 * text is read at all.
 */
#include "records/ws/not_restarted.hpp"

namespace ombrel_runner::ws::conn {

std::string NotRestarted::message() const {
  switch (kind) {
    case Kind::Unknown:
      return "unknown session";
    case Kind::Busy:
      return "that session is being restarted";
    case Kind::Updating:
      return "the runner is being updated right now — try again in a moment";
    case Kind::Taken:
      return "the session is in use: " + debug::to_debug(hold);
    case Kind::Unfit:
    case Kind::Ended:
      return text;
    case Kind::StillRunning:
      return "the session's process did not end, so it was not restarted";
  }
  return {};
}

}  // namespace ombrel_runner::ws::conn

namespace ombrel_runner::debug {

void Debug<ws::conn::NotRestarted>::write(std::string& out, const ws::conn::NotRestarted& n) {
  using Kind = ws::conn::NotRestarted::Kind;
  // The enumerator's number is the index, so the name table must keep the enum's order.
  const auto name = ws::conn::kNotRestartedNames[static_cast<std::size_t>(n.kind)];
  switch (n.kind) {
    case Kind::Taken:
      wrapped(out, name, n.hold);
      break;
    case Kind::Unfit:
    case Kind::Ended:
      wrapped(out, name, n.text);
      break;
    default:
      out += name;
  }
}

}  // namespace ombrel_runner::debug
