#include "connector/procs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

namespace ombrel_connector::procs {
namespace {

constexpr int kMaxSteps = 64;

bool parse_pid(std::string_view text, std::int32_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

// The parent pid of /proc/<pid>/stat: the field after the state letter,
// which follows the last ')' (the name itself may hold parentheses).
bool read_parent(const char* pid_text, std::int32_t& parent) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view text(buf, static_cast<std::size_t>(n));
  auto close_paren = text.rfind(')');
  if (close_paren == std::string_view::npos) return false;
  text.remove_prefix(close_paren + 1);
  // " S 1234 ..."
  if (text.size() < 4 || text[0] != ' ' || text[2] != ' ') return false;
  text.remove_prefix(3);
  auto space = text.find(' ');
  auto field = text.substr(0, space);
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), parent);
  return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

Table table() {
  Table out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir.get())) {
    std::int32_t pid = 0;
    if (!parse_pid(entry->d_name, pid)) continue;
    std::int32_t parent = 0;
    if (read_parent(entry->d_name, parent)) out.emplace(pid, Proc{parent});
  }
  return out;
}

bool descends(const Table& snapshot, std::int32_t ancestor, std::int32_t pid) {
  if (pid == ancestor) return true;
  std::int32_t at = pid;
  for (int step = 0; step < kMaxSteps; ++step) {
    auto it = snapshot.find(at);
    if (it == snapshot.end()) return false;
    std::int32_t parent = it->second.parent;
    if (parent == 0 || parent == at) return false;
    if (parent == ancestor) return true;
    at = parent;
  }
  return false;
}

}  // namespace ombrel_connector::procs
