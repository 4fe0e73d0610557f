/*
 * Turns base64 text into a PNG file named after its content and hands that file to the desktop's
 * opener, waiting for the opener to end. Storing goes through decoding, a signature check, making
 * the folder and a prune, then touches the existing file or creates a new one. The folder is
 * shared by opens and by the start-up prune thread without a lock, so the file steps allow for
 * entries that appear or vanish in between.
 */
#include "client_core/picture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "platform/opener.hpp"

namespace ombrel_client_core::picture {
namespace {

namespace fs = std::filesystem;
namespace logging = ombrel_config_common::logging;
using Clock = std::chrono::system_clock;
constexpr std::string_view kTarget = "ombrel_client_core::picture";
constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Keeps tv_nsec within 0 to 999,999,999, also for times before 1970. For 1.5 s before the epoch,
// the division gives -1 s and -500,000,000 ns, which the correction turns into -2 s and
// 500,000,000 ns.
timespec to_timespec(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

// 40 hex digits and the 4 characters of ".png" make 44. The prune deletes only names that pass
// here, so other files in the folder stay.
bool picture_name(std::string_view name) {
  if (name.size() != 44 || !name.ends_with(".png")) return false;
  for (std::size_t i = 0; i < 40; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Moves the modification time of an existing regular file to `now`; the
// bytes stay. False when the entry is not a regular file of its own.
bool touch_existing(const fs::path& file, Clock::time_point now) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The entry may change after the lstat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO from
  // blocking the open, and the fstat checks the type again on what was really opened.
  const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;  // it is there; failing to touch it is ignored
  struct stat opened{};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    // UTIME_OMIT leaves the access time as it is; the prune looks at the modification time alone.
    const timespec times[2] = {{0, UTIME_OMIT}, to_timespec(now)};
    (void)::futimens(fd, times);
  }
  ::close(fd);
  return true;
}

// Writes a new picture file; a partly written one is removed again, so no
// file ever holds other bytes than its name says.
// Gives the error number on failure.
std::expected<void, int> write_new(const fs::path& file, std::span<const std::uint8_t> bytes) {
  // O_EXCL makes an existing entry fail with EEXIST, which store_picture handles. It also means
  // that the unlink below follows only a create made by this call.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a late write error, which counts unless an earlier one is already held.
  // EINTR is let through, since Linux releases the descriptor anyway.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(file.c_str());
    return std::unexpected(err);
  }
  return {};
}

// Runs the launcher on the file and waits for it.
std::expected<void, std::string> launch(const fs::path& file) {
  auto pid = ombrel_platform::start_opener(file.native());
  if (!pid) {
    return std::unexpected(fmt::format("cannot start {}: {}", ombrel_platform::opener_program(), pid.error().message));
  }
  int status = 0;
  // A signal can interrupt the wait, which is then repeated; giving up there would leave the child
  // unreaped.
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(fmt::format("cannot wait for the opener: {}", os_text(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return std::unexpected(fmt::format("the opener failed (exit status {})", WEXITSTATUS(status)));
  return std::unexpected(fmt::format("the opener failed (signal {})", WTERMSIG(status)));
}

}  // namespace

std::expected<fs::path, std::string> cache_dir() {
  // A relative or empty value is passed over in favour of the home folder.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg) / kAppFolder;
  auto home = ombrel_config_common::paths::home_dir();
  if (!home) return std::unexpected(std::string("the home folder is not known"));
  return *home / ".cache" / kAppFolder;
}

std::expected<fs::path, std::string> pictures_dir() {
  auto cache = cache_dir();
  if (!cache) return std::unexpected(cache.error());
  return *cache / "pictures";
}

// The size limit is 64 MiB in base64: 67,108,864 bytes make 22,369,622 groups of three, rounded
// up, and 4 characters each give 89,478,488.
std::expected<fs::path, std::string> store_picture(std::string_view png_base64, Clock::time_point now) {
  // Bounded before anything is allocated for the picture.
  if (png_base64.size() > kMaxBase64Chars) return std::unexpected(std::string("the picture is too large"));
  auto bytes = ombrel_config_common::base64_decode_strict(png_base64);
  if (!bytes) return std::unexpected("not base64: " + bytes.error().message);
  if (bytes->size() < sizeof kPngSignature || std::memcmp(bytes->data(), kPngSignature, sizeof kPngSignature) != 0)
    return std::unexpected(std::string("not a PNG"));

  auto folder = pictures_dir();
  if (!folder) return std::unexpected("no cache folder: " + folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder->native(), ec.message()));
  (void)::chmod(folder->c_str(), 0700);

  // Pruning comes before the lookup, so a stale copy of this very picture is removed and written
  // afresh below instead of being touched.
  prune(*folder, now);

  const fs::path file = *folder / (ombrel_config_common::sha1_hex(*bytes) + ".png");
  if (touch_existing(file, now)) return file;
  auto written = write_new(file, *bytes);
  // Another open of the same picture may have made it in between.
  if (!written && written.error() == EEXIST && touch_existing(file, now)) return file;
  if (!written) return std::unexpected(fmt::format("{}: {}", file.native(), os_text(written.error())));
  return file;
}

std::expected<void, std::string> open_picture(std::string_view png_base64) {
  auto file = store_picture(png_base64, Clock::now());
  if (!file) return std::unexpected(file.error());
  return launch(*file);
}

void prune(const fs::path& folder, Clock::time_point now) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  // Entries are examined and removed relative to the open directory, so the work stays in the
  // folder being listed even if its path changes meanwhile.
  const int dfd = ::dirfd(dir);
  const timespec limit = to_timespec(now - kMaxAge);
  const timespec present = to_timespec(now);
  auto later = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  };
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!picture_name(name)) continue;
    struct stat st{};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (later(st.st_mtim, present)) continue;  // from the future: kept
    // Strictly older files only: with now at 200,000 s the limit is 113,600 s, so a file from
    // 113,599 s goes and one from exactly 113,600 s stays.
    if (later(limit, st.st_mtim)) (void)::unlinkat(dfd, entry->d_name, 0);
  }
  ::closedir(dir);
}

void clean_at_start() {
  auto folder = pictures_dir();
  if (!folder) return;
  try {
    // The detached thread outlives this call, so it owns its path. When no thread can be created
    // the constructor throws, and the start goes on without a prune.
    std::thread([folder = std::move(*folder)] { prune(folder, Clock::now()); }).detach();
  } catch (const std::system_error& e) {
    logging::event(logging::Level::debug, kTarget, "no thread for the picture prune", {{"error", e.what()}});
  }
}

}  // namespace ombrel_client_core::picture
