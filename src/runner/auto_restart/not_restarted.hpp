// Why a restart, asked by a client or tried by the automatic restart, did
// not happen, with the refusal text a client is given. Its debug form is the
// variant's name, with Taken(hold), Unfit("text") and Ended("text").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/auto_restart/hold.hpp"

namespace ombrel_runner::auto_restart {

struct NotRestarted {
  enum class Kind : std::uint8_t { Unknown, Busy, Updating, Taken, Unfit, StillRunning, Ended };
  Kind kind = Kind::Unknown;
  Hold hold;  // Taken
  std::string text;         // Unfit and Ended: the refusal itself

  static NotRestarted of(Kind k) { return NotRestarted{k}; }
  static NotRestarted taken(Hold h) { return NotRestarted{Kind::Taken, std::move(h)}; }
  static NotRestarted unfit(std::string t) { return NotRestarted{Kind::Unfit, {}, std::move(t)}; }
  static NotRestarted ended(std::string t) { return NotRestarted{Kind::Ended, {}, std::move(t)}; }

  // The refusal text: "unknown session", …, "the session is in use: {hold}".
  std::string message() const;
  friend bool operator==(const NotRestarted&, const NotRestarted&) = default;
};
inline constexpr std::array<std::string_view, 7> kNotRestartedNames = {"Unknown", "Busy",         "Updating", "Taken",
                                                                       "Unfit",   "StillRunning", "Ended"};

}  // namespace ombrel_runner::auto_restart

namespace ombrel_config_common::debug {
template <>
struct Debug<ombrel_runner::auto_restart::NotRestarted> {
  static void write(std::string& out, const ombrel_runner::auto_restart::NotRestarted& n);
};
}  // namespace ombrel_config_common::debug
