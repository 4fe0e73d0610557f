// The refusals of launch resolution: `SpawnDenied` for a spawn, a spawn with
// parameters, a fork or a resume, and `ParamDenied` for the parameters of a
// spawn with parameters. Each carries the value its text names, as the
// request gave it; the display form goes back to the client unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ombrel_runner::spawn_resolve {

// Refusal of the given parameters. The declared parameters are tested in
// declaration order and the first failure is reported.
struct ParamDenied {
  enum class Kind : std::uint8_t {
    TakesNone,     // "session_type '{}' takes no parameters" (the type's name)
    UnknownParam,  // "unknown parameter: '{}'" (the name as given)
    MissingParam,  // "missing required parameter: '{}'" (the declared name)
    Invalid,       // "invalid {} '{}': {}" (kind, value, reason)
  };
  Kind kind = Kind::TakesNone;
  std::string subject;  // type name, parameter name, or the kind's name (Invalid)
  std::string value;    // Invalid: the value as given
  std::string reason;   // Invalid: why

  std::string message() const;
  friend bool operator==(const ParamDenied&, const ParamDenied&) = default;
};

// Refusal of a launch; `subject` is the value its text names, as given.
struct SpawnDenied {
  enum class Kind : std::uint8_t {
    UnknownType,      // "unknown session_type: '{}'"
    Disabled,         // "session_type is disabled: '{}'"
    NeedsParams,      // "session_type '{}' needs parameters — use spawn_with_params"
    InvalidPrior,     // "invalid prior_session_id: '{}'"
    CannotFork,       // "session_type cannot be forked: '{}'"
    CwdNotAbsolute,   // "cwd must be an absolute path: '{}'"
    CwdNotFound,      // "cwd not found: '{}'"
    CwdNotDirectory,  // "cwd is not a directory: '{}'"
    Params,           // the ParamDenied's own text
  };
  Kind kind = Kind::UnknownType;
  std::string subject;
  ParamDenied params;  // Params only

  std::string message() const;
  friend bool operator==(const SpawnDenied&, const SpawnDenied&) = default;
};

// The reasons of ParamDenied::Invalid, in the order they are tested.
inline constexpr std::string_view kDashReason = "must not start with '-'";
inline constexpr std::string_view kAtReason = "must not contain '@'";
inline constexpr std::string_view kCharsReason = "allowed characters are letters, digits and . _ - :";
inline constexpr std::string_view kTooLongReason = "too long";
inline constexpr std::string_view kPortReason = "must be 1..=65535";
inline constexpr std::string_view kScreenReason = "must be a number 1..99";

}  // namespace ombrel_runner::spawn_resolve

template <>
struct fmt::formatter<ombrel_runner::spawn_resolve::ParamDenied> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ombrel_runner::spawn_resolve::ParamDenied& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.message(), ctx);
  }
};

template <>
struct fmt::formatter<ombrel_runner::spawn_resolve::SpawnDenied> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ombrel_runner::spawn_resolve::SpawnDenied& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.message(), ctx);
  }
};
