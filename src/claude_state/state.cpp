/*
 * Decides the state in a fixed order: an empty type is unknown, a turn-ending type is idle at any
 * age, and the rest depend on age, with exactly 900 seconds already idle.
 */
#include "claude_state/state.hpp"

#include <algorithm>
#include <array>

namespace ombrel_claude_state {

std::uint8_t session_state(std::string_view last_type, double secs) {
  static constexpr std::array<std::string_view, 6> kTurnOver = {
      "interrupted",      "away_summary",     "turn_duration",
      "compact_boundary", "api_error_answer", "stop_hook_summary"};
  if (last_type.empty()) return kStateUnknown;
  if (std::find(kTurnOver.begin(), kTurnOver.end(), last_type) != kTurnOver.end())
    return kStateIdle;
  return secs < 900.0 ? kStateWorking : kStateIdle;  // NaN compares false: idle
}

}  // namespace ombrel_claude_state
