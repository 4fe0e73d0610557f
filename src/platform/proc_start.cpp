#include "platform/proc_start.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

namespace ombrel_platform {

namespace {

// The whole of a small /proc file, or none.
std::optional<std::string> read_small(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<unsigned long long> number(std::string_view s) {
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// The boot's epoch second; it does not change while the system runs.
std::optional<unsigned long long> boot_time() {
  static const std::optional<unsigned long long> btime = []() -> std::optional<unsigned long long> {
    auto text = read_small("/proc/stat");
    if (!text) return std::nullopt;
    const auto at = text->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    return number(std::string_view(*text).substr(at + 7));
  }();
  return btime;
}

}  // namespace

std::optional<std::uint64_t> process_start_us(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = read_small(path.c_str());
  if (!text) return std::nullopt;
  // The command name in parentheses may hold spaces and ")": fields are
  // counted from the last ")". starttime is field 22, the 20th after it.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  std::optional<unsigned long long> ticks;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const auto word = rest.substr(0, end);
    if (word.empty()) return std::nullopt;
    if (field == 22) ticks = number(word);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  const auto btime = boot_time();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !btime || hz <= 0) return std::nullopt;
  const unsigned __int128 us = static_cast<unsigned __int128>(*btime) * 1'000'000 +
                               static_cast<unsigned __int128>(*ticks) * 1'000'000 / static_cast<unsigned>(hz);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return us > kMax ? kMax : static_cast<std::uint64_t>(us);
}

}  // namespace ombrel_platform
