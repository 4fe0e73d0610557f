// Structured log events of the runner: a target (module path), a message
// and named fields, written as `message field=value ...`.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace ombrel_runner::log {

using Field = std::pair<std::string_view, std::string>;

void event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(spdlog::level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(spdlog::level::warn, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(spdlog::level::debug, target, message, fields);
}

inline constexpr std::string_view kSession = "ombrel_runner::session";
inline constexpr std::string_view kFlagProbe = "ombrel_runner::flag_probe";

}  // namespace ombrel_runner::log
