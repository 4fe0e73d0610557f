/*
 * Turns version text into numbers and identifier lists, and orders two such values. `parse` cuts
 * the text from the back: the build part, then the pre-release part, then the three numbers, and a
 * failure in one of them refuses the whole text. `compare` goes the other way, from the major
 * number down to the build list, and the first difference decides.
 */
#include "client_core/update/semver.hpp"

#include <charconv>

namespace ombrel_client_core::update::semver {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Besides a leading zero, a value beyond 64 bits is refused: 18446744073709551616 gives none.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An empty part fails `is_identifier`, so "1.0.0-" and "1.0.0-a..b" are refused. With
// `numbers_strict`, "rc.01" is refused too.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numbers_strict) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const auto part = s.substr(0, dot);
    if (!is_identifier(part)) return std::nullopt;
    if (numbers_strict && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers compare as numbers and rank below alphanumeric ones.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = is_digits(a), nb = is_digits(b);
  // Compared as digit strings, not converted, so a number of any length works.
  if (na && nb) {
    // Without leading zeros a longer number is larger; build metadata may
    // carry them, so strip before comparing lengths.
    const auto sa = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const auto sb = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
    if (const int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
    // Equal in value but spelled differently: "01" and "1" both strip to "1", and the text
    // comparison then puts "01" first.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (const int c = compare_identifier(a[i], b[i]); c != 0) return c;
  // With an equal start the longer list ranks higher: "alpha" comes before "alpha.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version v;
  auto core = text;
  // The build part must go first because it may hold a '-': in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(core.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(core.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *fields[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release outranks its own pre-releases: 1.0.0-rc.1 comes before 1.0.0. `compare_lists` alone
  // would rank the empty list lower.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (const int c = compare_lists(a.pre, b.pre); c != 0) return c;
  return compare_lists(a.build, b.build);
}

}  // namespace ombrel_client_core::update::semver
