// Wall-clock time as the system writes it everywhere: milliseconds since the
// Unix epoch, unsigned.
#pragma once

#include <cstdint>

namespace ombrel_config_common {

// Milliseconds since the Unix epoch, never less than 1: a clock set before
// 1970 (or failing) still yields a value that reads as "set".
std::uint64_t epoch_ms_now();

}  // namespace ombrel_config_common
