// Why a session start failed: the refusal of the common start that every
// start request and the runner's own restarts go through. Its display form
// is the `message` of the error reply, or a log field.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace ombrel_runner::ws::conn {

struct NotStarted {
  enum class Kind : std::uint8_t {
    SpawnFailed,       // "spawn failed: {}", the pseudo-terminal layer's text
    PtyChannelClosed,  // "pty channel closed"
    Stopping,          // "the runner is stopping, so no session was started"
    Updating,          // "the runner is being updated right now — try again in a moment"
  };
  Kind kind = Kind::Stopping;
  std::string reason;  // SpawnFailed only

  std::string to_string() const;
  friend bool operator==(const NotStarted&, const NotStarted&) = default;
};

// A start that the runner's stop overtook after the spawn.
inline constexpr std::string_view kStopOvertook = "the runner is stopping, so the session it was starting was ended";
// How a start that brings an existing session back words the stop.
inline constexpr std::string_view kNotStartedAgain = "the runner is stopping, so the session was not started again";

}  // namespace ombrel_runner::ws::conn

template <>
struct fmt::formatter<ombrel_runner::ws::conn::NotStarted> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ombrel_runner::ws::conn::NotStarted& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.to_string(), ctx);
  }
};
