/*
 * Reads process facts from /proc and converts them to plain values, with none for whatever cannot
 * be read or parsed in full. One bounded reader fetches the file texts, and separate parsers that
 * touch no file split them. Nothing but the boot time is kept between calls, so two lookups of one
 * id may see different processes when the id is reused.
 */
#include "platform/proc_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

namespace ombrel_platform::proc {

namespace {

constexpr std::size_t kCmdlineMax = 2 * 1024 * 1024;

// Up to `max` bytes of a /proc file; none when it cannot be opened or read.
std::optional<std::string> read_file(const char* path, std::size_t max) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  bool failed = false;
  // Read to the end rather than by size, as /proc files report a size of 0. An error midway
  // discards what was read.
  while (out.size() < max) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string pid_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

}  // namespace

std::optional<Stat> parse_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Stat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  bool have_parent = false;
  // Counting starts at 3 because the id and the name are fields 1 and 2. In "42 (a) b) S 7 ..."
  // the name is "a) b", "S" is field 3 and 7 the parent; a text that ends before field 22 gives
  // none.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    auto end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    const auto word = rest.substr(0, end);
    if (word.empty()) return std::nullopt;
    if (field == 4) {
      auto parent = number<std::int32_t>(word);
      if (!parent) return std::nullopt;
      st.parent = *parent;
      have_parent = true;
    } else if (field == 22) {
      auto ticks = number<std::uint64_t>(word);
      if (!ticks) return std::nullopt;
      st.start_ticks = *ticks;
    }
    rest.remove_prefix(end);
  }
  if (!have_parent) return std::nullopt;
  return st;
}

std::optional<Stat> read_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_file(pid_path(pid, "stat").c_str(), 4096);
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

std::optional<std::uint64_t> boot_time_s() {
  // A failed first read is remembered too, so none stays none for the life of the process.
  static const std::optional<std::uint64_t> btime = []() -> std::optional<std::uint64_t> {
    auto text = read_file("/proc/stat", 1 << 20);
    if (!text) return std::nullopt;
    const auto at = text->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    // The 7 skips the newline and "btime "; the newline in the search ties the match to a line
    // start.
    std::string_view rest = std::string_view(*text).substr(at + 7);
    return number<std::uint64_t>(rest.substr(0, rest.find('\n')));
  }();
  return btime;
}

std::optional<std::uint64_t> ticks_to_epoch_us(std::uint64_t ticks) {
  const auto btime = boot_time_s();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!btime || hz <= 0) return std::nullopt;
  // Multiplied before dividing to keep the part below a second: boot time 1000 with 250 ticks at
  // 100 Hz gives 1,000,000,000 + 2,500,000 us. The 128-bit sum cannot overflow before the clamp.
  const unsigned __int128 us = static_cast<unsigned __int128>(*btime) * 1'000'000 +
                               static_cast<unsigned __int128>(ticks) * 1'000'000 / static_cast<unsigned>(hz);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return us > kMax ? kMax : static_cast<std::uint64_t>(us);
}

std::vector<pid_t> list_pids() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    auto pid = number<pid_t>(e->d_name);
    if (pid && *pid > 0) out.push_back(*pid);
  }
  ::closedir(dir);
  return out;
}

std::optional<std::string> exe_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = pid_path(pid, "exe");
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // readlink cuts a long target silently and adds no NUL, so a result that fills all 4096 bytes is
  // taken as cut short.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<std::vector<std::string>> split_cmdline(std::string_view text) {
  // The closing NUL guarantees that each find below succeeds. "ls\0\0-l\0" gives "ls", "" and
  // "-l".
  if (text.empty() || text.back() != '\0') return std::nullopt;
  std::vector<std::string> args;
  while (!text.empty()) {
    const auto nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  return args;
}

std::optional<std::vector<std::string>> arguments(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_file(pid_path(pid, "cmdline").c_str(), kCmdlineMax);
  if (!text) return std::nullopt;
  return split_cmdline(*text);
}

bool alive(pid_t pid) {
  // To kill, 0 and negative ids mean whole groups of processes, so they are refused first. A
  // zombie not yet reaped still counts as alive.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace ombrel_platform::proc
