/*
 * Parses a timestamp at fixed character positions and turns it into milliseconds since 1970
 * through a day count. A malformed or out-of-range main field rejects the text, while an
 * unreadable fraction merely counts as 0.
 */
#include "claude_state/time.hpp"

namespace ombrel_claude_state {

namespace {

// A field: an optional sign followed by digits only.
std::optional<std::int64_t> field(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign without digits is not a number. Callers pass at most four characters, so the sum cannot
  // overflow.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969, era
  // 4, day 135080 of the era: 584388 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero; subtracting 399 makes negative years round down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> parse_iso8601_ms(std::string_view t) {
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  const auto year = field(t.substr(0, 4));
  const auto month = field(t.substr(5, 2));
  const auto day = field(t.substr(8, 2));
  const auto hour = field(t.substr(11, 2));
  const auto minute = field(t.substr(14, 2));
  const auto second = field(t.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour >= 24 ||
      *minute < 0 || *minute >= 60 || *second < 0 || *second > 60)
    return std::nullopt;
  std::int64_t ms = 0;
  // ".12Z" reaches 23 characters but fails as a field, so it adds 0.
  if (t.size() >= 21 && t[19] == '.' && t.size() >= 23) ms = field(t.substr(20, 3)).value_or(0);
  const std::int64_t days = days_from_civil(*year, *month, *day);
  return (days * 86400 + *hour * 3600 + *minute * 60 + *second) * 1000 + ms;
}

}  // namespace ombrel_claude_state
