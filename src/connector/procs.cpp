/*
 * Takes process facts from the Linux platform layer and hands them on as plain values. One
 * snapshot from table can serve many calls of descends, which looks only at that snapshot.
 */
#include "connector/procs.hpp"

#include "common/text.hpp"
#include "platform/proc_linux.hpp"

namespace ombrel_connector::procs {

namespace proc = ombrel_platform::proc;

namespace {
constexpr int kMaxSteps = 64;
}  // namespace

Table table() {
  Table out;
  for (pid_t pid : proc::list_pids()) {
    auto st = proc::read_stat(pid);
    if (!st) continue;
    out.insert_or_assign(pid, Proc{st->parent, ombrel_config_common::lossy_utf8(st->comm)});
  }
  return out;
}

bool descends(const Table& snapshot, std::int32_t ancestor, std::int32_t pid) {
  if (snapshot.empty()) return pid == ancestor;
  std::int32_t at = pid;
  // The bound ends the walk even if the snapshot holds a loop of parents: with 5 under 7, 7 under
  // 5 and ancestor 1, the answer is false after 64 steps.
  for (int step = 0; step < kMaxSteps; ++step) {
    if (at == ancestor) return true;
    auto it = snapshot.find(at);
    if (it == snapshot.end()) return false;
    const std::int32_t parent = it->second.parent;
    if (parent == 0 || parent == at) return false;
    at = parent;
  }
  return false;
}

std::optional<std::string> command_line(std::int32_t pid) {
  auto args = proc::arguments(pid);
  if (!args || args->empty()) return std::nullopt;
  std::string out;
  for (const auto& a : *args) {
    if (!out.empty()) out += ' ';
    out += ombrel_config_common::lossy_utf8(a);
  }
  return out;
}

std::optional<std::string> exe_path(std::int32_t pid) { return proc::exe_path(pid); }

bool alive(std::int32_t pid) { return proc::alive(pid); }

}  // namespace ombrel_connector::procs
