// Questions about the machine's other processes: a snapshot of the process
// table with each process's short name and parent, the ancestry walk over
// it, a process's arguments and executable, and whether it is alive. The
// ancestry test is how a plugin link, a bus call or an agent instance is
// tied to the program a session started: the agent may run a few processes
// below it. Nothing is kept between calls: every call asks the system anew.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace ombrel_connector::procs {

struct Proc {
  std::int32_t parent = 0;
  std::string name;  // the short command name, invalid UTF-8 replaced
};

// Process id to its entry.
using ProcessTable = std::unordered_map<std::int32_t, Proc>;
using Table = ProcessTable;

// Every process of the machine that can be read; empty when the listing
// fails. A process that ends while it is read is left out.
Table table();

// True when `pid` is `ancestor` or one of its first 63 ancestors is: the
// walk takes at most 64 steps from `pid` itself. A pid missing from the
// snapshot, a parent of 0 or a process that is its own parent ends the walk
// with false. With an empty snapshot only `pid == ancestor` holds.
bool descends(const Table& snapshot, std::int32_t ancestor, std::int32_t pid);

// The process's arguments joined by single spaces (invalid UTF-8 replaced);
// none when they cannot be read, when there are none, or when the last one
// was cut short.
std::optional<std::string> command_line(std::int32_t pid);

// The path of the process's executable as raw bytes; none when unreadable.
std::optional<std::string> exe_path(std::int32_t pid);

// Whether the id names a live process (also one of another user); false for
// 0 and negative ids.
bool alive(std::int32_t pid);

}  // namespace ombrel_connector::procs
