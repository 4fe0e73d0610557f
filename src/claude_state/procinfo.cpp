/*
 * Reads process facts from /proc and builds the machine's pid domain. Processes can end at any
 * moment between two calls, so a failed read of one is an ordinary result: single lookups return
 * nothing and the listing loops skip the entry. Pids are unsigned here but signed in the system's
 * `pid_t`, hence the range checks before the casts.
 */
#include "claude_state/procinfo.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "claude_state/files.hpp"
#include "claude_state/text.hpp"
#include "platform/proc_linux.hpp"

namespace ombrel_claude_state::procinfo {

namespace {

// The whole name must be digits and fit 32 bits, so "self", "12a" and an empty name give nothing.
std::optional<std::uint32_t> pid_of_name(const char* name) {
  std::uint32_t v = 0;
  const char* end = name + std::char_traits<char>::length(name);
  auto [p, ec] = std::from_chars(name, end, v);
  if (ec != std::errc() || p != end || name == end) return std::nullopt;
  return v;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // `readlink` cuts a long target without an error, so only a result shorter than the buffer is
    // known to be whole. A full buffer grows fourfold, from 256 up to 65536 bytes, before the
    // search gives up.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 4);
  }
}

}  // namespace

std::optional<std::string> start_token(std::uint32_t pid) {
  // A larger value would turn negative in the cast to `pid_t`.
  if (pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  const auto st = ombrel_platform::proc::read_stat(static_cast<pid_t>(pid));
  if (!st) return std::nullopt;
  return std::to_string(st->start_ticks);
}

bool is_start_token_shape(std::string_view s) {
  // 20 digits is the length of the largest unsigned 64-bit number.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string pid_domain_of(std::string_view machine_id, std::string_view pid_namespace) {
  std::string d = "linux:";
  d.append(machine_id).append(":").append(pid_namespace);
  return d;
}

const std::string& local_pid_domain() {
  // The static is initialised once, even with several threads calling. A failure is remembered
  // too: the empty text stays for the life of the process.
  static const std::string domain = [] {
    std::optional<std::string> id = files::read_whole("/etc/machine-id", 4096);
    // An id file that exists but holds only white space counts as missing, so the second location
    // is tried.
    if (!id || text::trim(*id).empty()) id = files::read_whole("/var/lib/dbus/machine-id", 4096);
    const auto ns = read_link("/proc/self/ns/pid");
    if (!id || text::trim(*id).empty() || !ns) return std::string();
    return pid_domain_of(text::trim(*id), *ns);
  }();
  return domain;
}

bool process_exists(std::uint32_t pid) {
  if (pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return ombrel_platform::proc::alive(static_cast<pid_t>(pid));
}

std::vector<std::uint32_t> list_pids() {
  std::vector<std::uint32_t> pids;
  for (pid_t pid : ombrel_platform::proc::list_pids()) pids.push_back(static_cast<std::uint32_t>(pid));
  return pids;
}

std::optional<std::string> process_name(std::uint32_t pid) {
  auto comm = files::read_whole("/proc/" + std::to_string(pid) + "/comm", 4096);
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm;
}

std::vector<std::uint32_t> pids_named(std::string_view name) {
  std::vector<std::uint32_t> out;
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return out;
  // On success the stream owns the descriptor and `closedir` closes it; only the failure branch
  // closes it by hand. `proc` stays usable for `openat` until then.
  DIR* d = ::fdopendir(proc);
  if (!d) {
    ::close(proc);
    return out;
  }
  char path[32];
  char comm[64];
  while (const dirent* e = ::readdir(d)) {
    const auto pid = pid_of_name(e->d_name);
    if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT32_MAX)) continue;
    const std::size_t len = std::char_traits<char>::length(e->d_name);
    // Keeps the copy inside `path`: at most 20 bytes of name plus 6 for "/comm" and its
    // terminating zero make 26 of 32.
    if (len > 20) continue;
    std::memcpy(path, e->d_name, len);
    std::memcpy(path + len, "/comm", 6);
    const int fd = ::openat(proc, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    ssize_t n;
    do n = ::read(fd, comm, sizeof comm);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    // Also guards the `back()` below, which needs at least one byte.
    if (n <= 0) continue;
    std::string_view text(comm, static_cast<std::size_t>(n));
    if (text.back() == '\n') text.remove_suffix(1);
    if (text == name) out.push_back(*pid);
  }
  ::closedir(d);
  return out;
}

std::optional<std::vector<std::string>> open_file_targets(std::uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::nullopt;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return std::nullopt;
  }
  std::vector<std::string> out;
  char buf[4096];
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..", which the folder listing contains as well.
    if (!pid_of_name(e->d_name)) continue;
    // Read relative to the folder: most targets fit the buffer at once.
    const ssize_t n = ::readlinkat(dfd, e->d_name, buf, sizeof buf);
    if (n < 0) continue;
    // A completely filled buffer may hold a cut target, so that link is read again with a growing
    // buffer.
    if (static_cast<std::size_t>(n) < sizeof buf) {
      out.emplace_back(buf, static_cast<std::size_t>(n));
    } else if (auto t = read_link(dir + "/" + e->d_name)) {
      out.push_back(std::move(*t));
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace ombrel_claude_state::procinfo
