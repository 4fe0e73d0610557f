// Working, idle or unknown, from a transcript's last meaningful record type.
#pragma once

#include <cstdint>
#include <string_view>

namespace ombrel_claude_state {

inline constexpr std::uint8_t kStateWorking = 0;
inline constexpr std::uint8_t kStateIdle = 1;
inline constexpr std::uint8_t kStateUnknown = 2;

// `secs_since_change`: seconds since the transcript last changed. A record
// that ends a turn is idle at once; any other is working for 900 s.
std::uint8_t session_state(std::string_view last_type, double secs_since_change);

}  // namespace ombrel_claude_state
