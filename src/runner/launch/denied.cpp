/*
 * Turns a refused launch into the text the client sees, with SpawnDenied handing over to the
 * ParamDenied it carries when the parameters were at fault.
 */
#include "runner/launch/denied.hpp"

namespace ombrel_runner::spawn_resolve {

std::string ParamDenied::message() const {
  switch (kind) {
    case Kind::TakesNone: return fmt::format("session_type '{}' takes no parameters", subject);
    case Kind::UnknownParam: return fmt::format("unknown parameter: '{}'", subject);
    case Kind::MissingParam: return fmt::format("missing required parameter: '{}'", subject);
    // Here the subject is the kind's name, not the parameter's: "port", "0" and kPortReason give
    // "invalid port '0': must be 1..=65535".
    case Kind::Invalid: return fmt::format("invalid {} '{}': {}", subject, value, reason);
  }
  // Reached just for a number outside the enum, as each named kind returns above.
  return {};
}

std::string SpawnDenied::message() const {
  switch (kind) {
    case Kind::UnknownType: return fmt::format("unknown session_type: '{}'", subject);
    case Kind::Disabled: return fmt::format("session_type is disabled: '{}'", subject);
    case Kind::NeedsParams: return fmt::format("session_type '{}' needs parameters — use spawn_with_params", subject);
    case Kind::InvalidPrior: return fmt::format("invalid prior_session_id: '{}'", subject);
    case Kind::CannotFork: return fmt::format("session_type cannot be forked: '{}'", subject);
    case Kind::CwdNotAbsolute: return fmt::format("cwd must be an absolute path: '{}'", subject);
    case Kind::CwdNotFound: return fmt::format("cwd not found: '{}'", subject);
    case Kind::CwdNotDirectory: return fmt::format("cwd is not a directory: '{}'", subject);
    // The one kind that ignores `subject`; for the others `params` has no effect on the text.
    case Kind::Params: return params.message();
  }
  return {};
}

}  // namespace ombrel_runner::spawn_resolve
