/*
 * Appends the fields to the message as name=value pairs and hands the line, prefixed by its
 * target, to spdlog's default logger.
 */
#include "runner/log.hpp"

#include <fmt/format.h>

namespace ombrel_runner::log {

void event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto logger = spdlog::default_logger_raw();
  // Tested first, so a filtered level costs no formatting.
  if (!logger || !logger->should_log(level)) return;
  std::string line(message);
  for (const auto& [name, value] : fields) fmt::format_to(std::back_inserter(line), " {}={}", name, value);
  logger->log(spdlog::source_loc{}, level, "{}: {}", target, line);
}

}  // namespace ombrel_runner::log
