// Why a message was not handed to a Codex session through the Codex CLI's
// queue command (or not released after the user's answer). The display
// form is the bus's report to the sender.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ombrel_runner::bus::deliver {

// Released after the user's answer to a session that no longer runs.
inline constexpr std::string_view kSessionNotRunning = "the session is not running";

struct NotHanded {
  enum class Kind : std::uint8_t {
    TooLong,  // the launcher's command line would be `over` characters too long
    Other,    // the text itself
  };
  Kind kind = Kind::Other;
  std::uint64_t over = 0;  // TooLong only
  std::string text;        // Other only

  NotHanded() = default;
  // Other with a copy of the text.
  NotHanded(std::string_view t) : kind(Kind::Other), text(t) {}  // NOLINT: a text is a refusal
  static NotHanded too_long(std::uint64_t over) {
    NotHanded n;
    n.kind = Kind::TooLong;
    n.over = over;
    return n;
  }

  // "too long for a codex session on Windows: shorten it by at least {}
  // characters" (no singular form), or the text unchanged.
  std::string message() const;
  friend bool operator==(const NotHanded&, const NotHanded&) = default;
};

}  // namespace ombrel_runner::bus::deliver

template <>
struct fmt::formatter<ombrel_runner::bus::deliver::NotHanded> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ombrel_runner::bus::deliver::NotHanded& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.message(), ctx);
  }
};
