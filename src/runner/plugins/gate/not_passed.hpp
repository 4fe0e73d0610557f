// Why a plugin was left out of a Claude Code session's start: the plugin
// gate's refusal, or the copy step's failure after a passed gate. The
// display form goes into the plugin manager's record and log fields.
//
// The gate tests in this order: NotClaude, NoConnections, TurnedOff; then
// NoVersion when Claude Code's version is missing, else TooOld, Unreadable
// (installed and enabled plugins), NameTaken, NotJson, Unreadable (managed
// settings), Forbidden. Other comes from the copy step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "runner/plugins/known.hpp"

namespace ombrel_runner::plugins::gate {

struct NotPassed {
  enum class Kind : std::uint8_t {
    NotClaude,      // the session type does not say agent = "claude"
    NoConnections,  // the plugin needs plugin connections and none are served
    TurnedOff,      // switched off in the runner's settings
    NoVersion,      // `claude --version` gave no version
    TooOld,         // found < needed
    Unreadable,     // a Claude Code file exists and cannot be read
    NotJson,        // a Claude Code file is no JSON and names the plugin
    NameTaken,      // a plugin of that name is installed
    Forbidden,      // managed settings forbid it; text "{} in {}"
    Other,          // the copy step's own text
  };
  Kind kind = Kind::NotClaude;
  Version found;                // TooOld
  Version needed;               // TooOld
  std::filesystem::path path;   // Unreadable, NotJson
  std::string text;             // NameTaken (the name), Forbidden, Other

  static NotPassed of(Kind k) { return NotPassed{k, {}, {}, {}, {}}; }
  static NotPassed too_old(Version found, Version needed) {
    return NotPassed{Kind::TooOld, found, needed, {}, {}};
  }
  static NotPassed at(Kind k, std::filesystem::path p) { return NotPassed{k, {}, {}, std::move(p), {}}; }
  static NotPassed with(Kind k, std::string t) { return NotPassed{k, {}, {}, {}, std::move(t)}; }

  std::string message() const;
  friend bool operator==(const NotPassed&, const NotPassed&) = default;
};

}  // namespace ombrel_runner::plugins::gate

template <>
struct fmt::formatter<ombrel_runner::plugins::gate::NotPassed> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ombrel_runner::plugins::gate::NotPassed& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.message(), ctx);
  }
};
