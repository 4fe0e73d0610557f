/*
 * Turns a directive list into targets with verbosities, then answers whether an event passes.
 * Parsing reads items left to right, drops repeated targets and sorts the rest longest first,
 * which lets the lookup stop at its first match. Event levels and directive words meet on one
 * scale from 0 to 5, where a higher number lets more through.
 */
#include "common/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/text.hpp"

namespace ombrel_config_common::logging {

namespace {

// Flips the enum onto the directive scale: trace (0) becomes 5 and error (4) becomes 1. No level
// gives 0, so a directive of 0 blocks them all.
int verbosity_of(Level level) noexcept { return 5 - static_cast<int>(level); }

// The index of the matching name is the verbosity, so the order of kNames matters. Only the input
// is lowered, so the names must stay in lower case.
std::optional<int> parse_level(std::string_view word) {
  static constexpr std::array<std::string_view, 6> kNames = {"off",  "error", "warn",
                                                             "info", "debug", "trace"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const auto& name = kNames[i];
    if (word.size() == name.size() &&
        std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

bool covers(std::string_view directive_target, std::string_view target) noexcept {
  if (!target.starts_with(directive_target)) return false;
  const auto rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  while (true) {
    const auto comma = directives.find(',');
    const auto item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        // Levels are tried first, so a bare "debug" sets the fallback and cannot name a target. A
        // bare target gets 5, which lets every level through.
        if (const auto level = parse_level(item)) {
          filter.fallback_ = *level;
        } else if (valid_target(item)) {
          filter.targets_.push_back({std::string(item), 5});
        } else {
          return std::nullopt;
        }
      } else {
        const auto target = item.substr(0, eq);
        const auto level = parse_level(item.substr(eq + 1));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.targets_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // A later directive for the same target replaces an earlier one.
  std::vector<Directive> unique;
  for (auto it = filter.targets_.rbegin(); it != filter.targets_.rend(); ++it) {
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const Directive& d) { return d.target == it->target; })) {
      unique.push_back(*it);
    }
  }
  // "ombrel_runner::session" must come before "ombrel_runner", or the shorter one would decide for
  // the session's events.
  std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  filter.targets_ = std::move(unique);
  // The highest verbosity in the filter lets enabled() refuse an event before it compares any
  // target.
  filter.max_ = filter.fallback_;
  for (const auto& d : filter.targets_) filter.max_ = std::max(filter.max_, d.verbosity);
  return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const noexcept {
  const int v = verbosity_of(level);
  if (v > max_) return false;
  for (const auto& d : targets_) {
    // The first covering directive is final, even when the fallback would let the event pass.
    if (covers(d.target, target)) return v <= d.verbosity;
  }
  return v <= fallback_;
}

}  // namespace ombrel_config_common::logging
