// The filter of log events: a directive list in the logging facility's usual
// syntax ("warn,ombrel_runner=debug"), items separated by ",", each a level,
// a target, or a target and a level joined by "=". A target names a module
// path and covers the modules below it ("ombrel_runner" covers
// "ombrel_runner::session", not "ombrel_runnerx"). The most specific target
// that covers an event decides; a bare level decides for the rest; an event
// that nothing covers is off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_config_common::logging {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

class LogFilter {
 public:
  // None when an item is not a level, a target or "target=level". Empty items
  // (and white space around items) are skipped.
  static std::optional<LogFilter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const noexcept;

 private:
  // Verbosity: 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace.
  struct Directive {
    std::string target;
    int verbosity;
  };
  std::vector<Directive> targets_;  // longest target first
  int fallback_ = 0;
  int max_ = 0;
};

}  // namespace ombrel_config_common::logging
