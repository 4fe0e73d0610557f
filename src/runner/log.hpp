// The runner's log targets, over the common structured logging.
#pragma once

#include <initializer_list>
#include <string_view>

#include "common/logging.hpp"

namespace ombrel_runner::log {

using ombrel_config_common::logging::Field;
using ombrel_config_common::logging::Level;

inline constexpr std::string_view kSession = "ombrel_runner::session";
// A view of a string literal, valid for the life of the process.
inline constexpr std::string_view kFlagProbe = "ombrel_runner::flag_probe";

// The empty default lets a call carry a message alone.
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  ombrel_config_common::logging::event(Level::info, target, message, fields);
}
// The array behind `fields` is a temporary of the caller's expression, so a callee may read it
// during the call but must not keep it.
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  ombrel_config_common::logging::event(Level::warn, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  ombrel_config_common::logging::event(Level::debug, target, message, fields);
}

}  // namespace ombrel_runner::log
