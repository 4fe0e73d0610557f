// The process table as Linux shows it under /proc: one reader of
// /proc/<pid>/stat for every package that asks about other processes (the
// connector's process table, the agent readers' start tokens, the sessions'
// start times), and the few other /proc files they need.
//
// /proc/<pid>/stat is "pid (comm) state ppid … starttime …": the name may
// hold spaces and parentheses, so it runs from the first "(" to the last ")"
// and the numbered fields are counted after it. Start times are clock ticks
// after boot; with the boot time of /proc/stat (read once) they give the
// epoch time at the tick's resolution (10 ms at the usual 100 Hz).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_platform::proc {

struct Stat {
  std::string comm;            // at most 15 bytes as the kernel keeps it
  std::int32_t parent = 0;     // field 4
  std::uint64_t start_ticks = 0;  // field 22
};

// Reads the text of a stat file; none when it is not of that shape.
std::optional<Stat> parse_stat(std::string_view text);
// The stat record of a live process; none when it cannot be read.
std::optional<Stat> read_stat(pid_t pid);

// The boot time in epoch seconds (read once); none when unreadable.
std::optional<std::uint64_t> boot_time_s();
// Clock ticks after boot as epoch microseconds (saturating); none without
// the boot time or the tick rate.
std::optional<std::uint64_t> ticks_to_epoch_us(std::uint64_t ticks);

// Every numeric entry of /proc, in listing order; empty when unreadable.
std::vector<pid_t> list_pids();

// readlink of /proc/<pid>/exe as raw bytes; none for kernel threads, other
// users' processes (EACCES) and gone ones.
std::optional<std::string> exe_path(pid_t pid);

// The arguments of /proc/<pid>/cmdline, read up to 2 MiB: none when the
// file is empty, cannot be read, or does not end in a NUL byte (cut short).
std::optional<std::vector<std::string>> arguments(pid_t pid);
// The same split of a cmdline text.
std::optional<std::vector<std::string>> split_cmdline(std::string_view text);

// kill(pid, 0): alive when it succeeds or fails with EPERM; false for ids
// below 1.
bool alive(pid_t pid);

}  // namespace ombrel_platform::proc
