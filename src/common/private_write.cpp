/*
 * Puts a file in place by writing it in full under another name and renaming it.
 * write_secure_atomic_reported picks the name, has write_new_file create and flush it, renames it
 * and then flushes the folder; write_secure_atomic passes on only the error code.
 * remove_leftover_temporaries parses the names built there, so the format and temporary_pid must
 * change together.
 */
#include "common/private_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/paths.hpp"
#include "common/posix.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"

namespace ombrel_config_common::paths {

namespace fs = std::filesystem;

namespace {

constexpr int kNameTries = 16;

// Shared by all threads and targets, so two writes in this process do not pick the same name.
// Relaxed order is enough, as only the number's uniqueness matters.
std::atomic<std::uint64_t> g_name_counter{0};

// A rename is a change to the folder, so flushing the file alone would not make it last.
void sync_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  // A bare file name has an empty parent, which open would reject.
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The file is already in place; a folder that cannot be flushed changes
  // nothing the caller could act on.
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

std::expected<void, std::error_code> write_new_file(const fs::path& path, std::string_view bytes,
                                                    bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_error());

  std::error_code failure = posix::write_all(fd, bytes);
  if (!failure) {
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      failure = last_os_error();
      break;
    }
  }
  ::close(fd);
  if (failure) {
    // Only an exclusive create proves that this call made the file; otherwise the unlink could
    // remove one that was there before.
    if (exclusive) ::unlink(path.c_str());
    return std::unexpected(failure);
  }
  return {};
}

std::expected<void, AtomicWriteFailure> write_secure_atomic_reported(const fs::path& target,
                                                                    std::string_view bytes) {
  const std::string pid = std::to_string(::getpid());
  fs::path tmp;
  for (int attempt = 1;; ++attempt) {
    const std::uint64_t n = g_name_counter.fetch_add(1, std::memory_order_relaxed);
    // Target "keys", pid 42 and counter 3 give "keys.tmp42.3". A sibling stays in the target's
    // folder, as rename cannot cross file systems.
    tmp = fs::path(target.native() + ".tmp" + pid + "." + std::to_string(n));
    const auto written = write_new_file(tmp, bytes, /*exclusive=*/true);
    if (written) break;
    // Only a taken name is worth another try, for instance one left by an earlier process with the
    // same pid. Other errors end the loop at once.
    if (written.error() != std::errc::file_exists || attempt == kNameTries)
      return std::unexpected(AtomicWriteFailure{written.error(), tmp, false});
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    const auto error = last_os_error();
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteFailure{error, tmp, true});
  }
  sync_folder(target);
  return {};
}

namespace {

// The pid of a temporary name `<file>.tmp<pid>.<counter>`, when `name` is one.
std::optional<pid_t> temporary_pid(std::string_view name, std::string_view file) {
  if (!name.starts_with(file)) return std::nullopt;
  name.remove_prefix(file.size());
  if (!name.starts_with(".tmp")) return std::nullopt;
  name.remove_prefix(4);
  const auto dot = name.find('.');
  // For "keys.tmp42.3" the rest is "42.3" and the dot is at 2. At most nine digits keep the pid
  // below the limit of a 32-bit int. Empty parts are refused here because `digits` accepts an
  // empty string.
  if (dot == std::string_view::npos || dot == 0 || dot > 9 || dot + 1 == name.size()) return std::nullopt;
  auto digits = [](std::string_view d) {
    for (char c : d)
      if (c < '0' || c > '9') return false;
    return true;
  };
  // A second dot fails here too, so "42.3.bak" is not taken for a temporary.
  if (!digits(name.substr(0, dot)) || !digits(name.substr(dot + 1))) return std::nullopt;
  pid_t pid = 0;
  for (char c : name.substr(0, dot)) pid = pid * 10 + (c - '0');
  return pid;
}

// Signal 0 only asks whether the process exists. EPERM means it lives under another account, so
// only ESRCH counts as gone. Zero and negative numbers would address process groups and never
// reach kill.
bool process_gone(pid_t pid) { return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH); }

}  // namespace

std::size_t remove_leftover_temporaries(const fs::path& target) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string file = target.filename().native();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const pid_t self = ::getpid();
  std::size_t removed = 0;
  while (const dirent* d = ::readdir(dir)) {
    const auto pid = temporary_pid(d->d_name, file);
    // This process is alive, so its own names need the separate test to be removed at all.
    if (!pid || (*pid != self && !process_gone(*pid))) continue;
    struct stat st{};
    // Looked up through the open folder without following links, so a link or folder with a
    // matching name stays.
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(dir), d->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

std::expected<void, std::error_code> write_secure_atomic(const fs::path& target,
                                                         std::string_view bytes) {
  auto done = write_secure_atomic_reported(target, bytes);
  if (!done) return std::unexpected(done.error().error);
  return {};
}

std::optional<std::string> shared_secret_existing() {
  const auto root = ombrel_dir();
  // Asking for the root also creates it when missing, so even this read can make the folder.
  if (!root) return std::nullopt;
  const auto text = read_file(*root / "secret");
  if (!text || !is_utf8(*text)) return std::nullopt;
  const auto secret = trim(*text);
  if (secret.empty()) return std::nullopt;
  return std::string(secret);
}

}  // namespace ombrel_config_common::paths
