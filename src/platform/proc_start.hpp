// The start time of a process, so that a process id reused by another
// process does not count as the same process.
//
// Read from the process table (/proc/<pid>/stat: clock ticks after boot,
// and the boot time of /proc/stat), so its resolution is one clock tick
// (10 ms with the usual 100 Hz).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace ombrel_platform {

// Microseconds since the Unix epoch, saturating; none when the process does
// not exist (any more) or its record cannot be read.
std::optional<std::uint64_t> process_start_us(pid_t pid);

}  // namespace ombrel_platform
