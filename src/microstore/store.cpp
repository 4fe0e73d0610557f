/*
 * Maps each key to a file in a namespace's folder and replaces values whole. `Store::open` comes
 * first, as it creates the folder in which `get` and `set` build their paths. `set` adds a newline
 * and renames a finished temporary file over the key; `get` takes no lock and strips one newline
 * again. Both check the key first, but a bad key is an error from `set` and simply no value from
 * `get`.
 */
#include "microstore/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "common/posix.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"

namespace ombrel_microstore {

namespace fs = std::filesystem;
using ombrel_config_common::last_os_error;

namespace {

Error name_error(std::string_view what, std::string_view name) {
  return Error{fmt::format("invalid microstore {} {}: use [A-Za-z0-9._-], 1-64 chars, not "
                           "starting with '.'",
                           what, ombrel_config_common::quoted(name)),
               std::make_error_code(std::errc::invalid_argument)};
}

// O_TRUNC lets a temporary file left under the same name be overwritten. The process's umask
// narrows the mode 0666.
std::error_code write_plain(const fs::path& path, std::string_view bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  const std::error_code failure = ombrel_config_common::posix::write_all(fd, bytes);
  ::close(fd);
  return failure;
}

}  // namespace

// Refusing a leading dot rules out "." and "..", and no slash is allowed, so a valid name is a
// single path component.
bool valid_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= 64 && name.front() != '.' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
         });
}

std::expected<Store, Error> Store::open(const fs::path& base, std::string_view namespace_name) {
  if (!valid_name(namespace_name)) return std::unexpected(name_error("namespace", namespace_name));
  fs::path folder = base / "store" / std::string(namespace_name);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::from_os(ec));
  return Store(std::move(folder));
}

std::optional<std::string> Store::get(std::string_view key) const {
  if (!valid_name(key)) return std::nullopt;
  // Regular files only, opened without waiting: a FIFO or a device named like
  // a key must not stall the reader (nor a writer's open end be consumed).
  const fs::path path = folder_ / std::string(key);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  // The size is only a hint for the allocation; the loop reads until end of file, whatever the
  // length turns out to be.
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ombrel_config_common::is_utf8(text)) return std::nullopt;
  // Only one newline goes: "a\n" is stored as "a\n\n" and comes back as "a\n". A file without a
  // final newline is returned whole.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

std::expected<void, Error> Store::set(std::string_view key, std::string_view value) const {
  if (!valid_name(key)) return std::unexpected(name_error("key", key));
  // One temporary name per key and process: writers of this process take turns.
  static std::mutex set_mutex;
  // The mutex is static, so it also covers separate `Store` objects opened on the same folder.
  std::lock_guard lock(set_mutex);

  const fs::path target = folder_ / std::string(key);
  const fs::path tmp = folder_ / fmt::format("{}.tmp{}", key, ::getpid());
  std::string content;
  content.reserve(value.size() + 1);
  content.append(value);
  content.push_back('\n');
  if (const auto failure = write_plain(tmp, content)) return std::unexpected(Error::from_os(failure));

  if (::rename(tmp.c_str(), target.c_str()) == 0) return {};
  // Taken before the calls below can change errno, so a failed retry still reports why the first
  // rename failed.
  const auto first = last_os_error();
  // A key file that stands in the way is removed, and the rename tried once more.
  struct stat st {};
  // `lstat` looks at the name itself, so a dangling symbolic link counts as in the way too.
  // `unlink` does not remove a directory on Linux, so one named like the key stays and the first
  // error is returned.
  if (::lstat(target.c_str(), &st) == 0 && ::unlink(target.c_str()) == 0 &&
      ::rename(tmp.c_str(), target.c_str()) == 0) {
    return {};
  }
  ::unlink(tmp.c_str());
  return std::unexpected(Error::from_os(first));
}

}  // namespace ombrel_microstore
