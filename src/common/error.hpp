// The small error value that fallible operations return inside std::expected:
// a message for people and the cause for code that needs to tell errors apart.
#pragma once

#include <string>
#include <system_error>

namespace ombrel_config_common {

struct Error {
  std::string message;
  std::error_code cause;

  // An error that carries the operating system's error and its text.
  static Error from_os(std::error_code ec) { return Error{ec.message(), ec}; }
};

// The last errno as an error_code.
std::error_code last_os_error() noexcept;

}  // namespace ombrel_config_common
