/*
 * Puts a refused restart into words twice: as the sentence a client is given and as the debug
 * form. Both switch on the kind and read only the field that kind carries, so hold counts for
 * Taken alone and text for Unfit and Ended.
 */
#include "runner/auto_restart/not_restarted.hpp"
#include "common/debug_form.hpp"

namespace debug = ombrel_config_common::debug;

namespace ombrel_runner::auto_restart {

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
  // Without a default above, a compiler can warn when a new kind lacks its sentence.
  return {};
}

}  // namespace ombrel_runner::auto_restart

namespace ombrel_config_common::debug {

void Debug<ombrel_runner::auto_restart::NotRestarted>::write(std::string& out, const ombrel_runner::auto_restart::NotRestarted& n) {
  using Kind = ombrel_runner::auto_restart::NotRestarted::Kind;
  // The kind's number is the index, so the names must keep the enum's order: Taken is 3 and picks
  // the fourth.
  const auto name = ombrel_runner::auto_restart::kNotRestartedNames[static_cast<std::size_t>(n.kind)];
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

}  // namespace ombrel_config_common::debug
