#include "common/private_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/error.hpp"
#include "common/paths.hpp"
#include "common/posix.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"

namespace ombrel_config_common::paths {

namespace fs = std::filesystem;

namespace {

constexpr int kNameTries = 16;

std::atomic<std::uint64_t> g_name_counter{0};

void sync_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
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
    tmp = fs::path(target.native() + ".tmp" + pid + "." + std::to_string(n));
    const auto written = write_new_file(tmp, bytes, /*exclusive=*/true);
    if (written) break;
    if (written.error() != std::errc::file_exists || attempt == kNameTries)
      return std::unexpected(AtomicWriteFailure{written.error(), tmp, false});
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const auto error = last_os_error();
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteFailure{error, tmp, true});
  }
  sync_folder(target);
  return {};
}

std::expected<void, std::error_code> write_secure_atomic(const fs::path& target,
                                                         std::string_view bytes) {
  auto done = write_secure_atomic_reported(target, bytes);
  if (!done) return std::unexpected(done.error().error);
  return {};
}

std::optional<std::string> shared_secret_existing() {
  const auto root = ombrel_dir();
  if (!root) return std::nullopt;
  const auto text = read_file(*root / "secret");
  if (!text || !is_utf8(*text)) return std::nullopt;
  const auto secret = trim(*text);
  if (secret.empty()) return std::nullopt;
  return std::string(secret);
}

}  // namespace ombrel_config_common::paths
