// Timestamps of the agents' files.
//
// `parse_iso8601_ms` reads the fixed-position form "YYYY-MM-DDTHH:MM:SS" with
// an optional ".mmm". Deliberate differences from ISO 8601: every time is
// taken as UTC whatever zone the text names, a fraction counts only when it
// has three digits, day 31 is accepted in every month (it rolls into the
// next month) and second 60 rolls into the next minute.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel_claude_state {

std::optional<std::int64_t> parse_iso8601_ms(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12; a day
// past the month's end rolls over).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d);

}  // namespace ombrel_claude_state
