/*
 * Joins a process's stat record to the boot time, giving none when either is missing.
 */
#include "platform/proc_start.hpp"

#include "platform/proc_linux.hpp"

namespace ombrel_platform {

std::optional<std::uint64_t> process_start_us(pid_t pid) {
  const auto st = proc::read_stat(pid);
  if (!st) return std::nullopt;
  return proc::ticks_to_epoch_us(st->start_ticks);
}

}  // namespace ombrel_platform
