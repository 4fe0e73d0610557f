/*
 * Reads the calling thread's errno, so call directly after the failure.
 */
#include "common/error.hpp"

#include <cerrno>

namespace ombrel_config_common {

std::error_code last_os_error() noexcept { return {errno, std::generic_category()}; }

}  // namespace ombrel_config_common
