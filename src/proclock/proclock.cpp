/*
 * Claims named locks by opening a file and taking a flock on it without waiting. attempt() does
 * the work and try_claim() reduces its result to a path or nothing, while is_claimed() probes with
 * a lock of its own that it gives back. No code here deletes a lock file: if one were removed
 * while locked, the next open would create a new file whose lock is free, and two processes could
 * hold the same name.
 */
#include "proclock/proclock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/text.hpp"

namespace ombrel_proclock {

namespace fs = std::filesystem;
using ombrel_config_common::last_os_error;

namespace {

// Works on decoded characters, so "a/é" becomes "a__" and a slash never adds a folder level.
// Different names can meet in one lock: "a/b" and "a:b" both give "a_b".
std::string sanitise(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = ombrel_config_common::decode_utf8(name, i);
    const char32_t cp = c.code_point;
    const bool keep = c.valid && ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                                  (cp >= '0' && cp <= '9') || cp == '.' || cp == '_' || cp == '-');
    out.push_back(keep ? static_cast<char>(cp) : '_');
    i += c.length;
  }
  return out;
}

int open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int flock_retrying(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

fs::path lock_path(const fs::path& base, std::string_view name) {
  return base / "locks" / (sanitise(name) + ".lock");
}

std::expected<Attempt, std::error_code> attempt(const fs::path& base, std::string_view name) {
  const fs::path path = lock_path(base, name);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  const int fd = open_retrying(path, O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return std::unexpected(last_os_error());
  if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
    // Read before close(), which may overwrite errno.
    const auto error = last_os_error();
    ::close(fd);
    if (error == std::errc::operation_would_block) return HeldElsewhere{};
    return std::unexpected(error);
  }
  // The descriptor stays open, and the lock held, until the process ends.
  return Claimed{ombrel_config_common::lossy_utf8(path.native())};
}

std::optional<std::string> try_claim(const fs::path& base, std::string_view name) {
  auto result = attempt(base, name);
  if (!result) return std::nullopt;
  if (auto* claimed = std::get_if<Claimed>(&*result)) return std::move(claimed->path);
  return std::nullopt;
}

// A file that cannot be opened counts as not claimed, a lock that cannot be taken as claimed.
bool is_claimed(const fs::path& base, std::string_view name) {
  const int fd = open_retrying(lock_path(base, name), O_WRONLY);
  if (fd < 0) return false;
  const bool held = flock_retrying(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held) flock_retrying(fd, LOCK_UN);
  ::close(fd);
  return held;
}

}  // namespace ombrel_proclock
