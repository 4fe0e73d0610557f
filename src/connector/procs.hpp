// A snapshot of the process table and the ancestry walk over it. The
// ancestry test is how a plugin link or an agent instance is tied to the
// program a session started: the agent may run a few processes below it.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace ombrel_connector::procs {

struct Proc {
  std::int32_t parent = 0;
};

// Process id to its entry.
using Table = std::unordered_map<std::int32_t, Proc>;

// Every process of the machine that can be read; empty when the listing
// fails. A process that ends while it is read is left out.
Table table();

// True when `pid` is `ancestor`, or when following parents from `pid`
// reaches it within 64 steps. A pid missing from the snapshot, a parent of
// 0 or a process that is its own parent ends the walk with false.
bool descends(const Table& snapshot, std::int32_t ancestor, std::int32_t pid);

}  // namespace ombrel_connector::procs
