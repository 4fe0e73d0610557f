/*
 * Decides which diagnostics are on and writes raw session dumps. Each switch joins an environment
 * variable, read once, with an atomic flag that can change at run time. A RawDump owns its
 * descriptor, with -1 meaning none, and gathers output in a buffer that is written out when the
 * next piece would overfill it, on flush, on move assignment and on destruction. It takes no lock,
 * so its calls must not overlap.
 */
#include "runner/diag.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/posix.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::diag {

LogSwitch ATTACH_LOG("OMBREL_ATTACH_LOG");
LogSwitch STATE_LOG("OMBREL_STATE_LOG");
LogSwitch OSC_LOG("OMBREL_OSC_LOG");
DumpSwitch RAW_DUMP;

bool LogSwitch::active() const {
  // A variable that is set, even to an empty value, forces the switch on for the whole process;
  // set(false) cannot undo it. Relaxed order is enough because the flag guards no other data.
  std::call_once(once_, [this] { forced_ = std::getenv(variable_) != nullptr; });
  return forced_ || on_.load(std::memory_order_relaxed);
}

std::optional<std::filesystem::path> DumpSwitch::dir() const {
  std::call_once(once_, [this] {
    if (const char* v = std::getenv("OMBREL_DUMP_DIR")) env_dir_ = *v ? std::filesystem::path(v) : std::filesystem::path(".");
  });
  if (env_dir_) return env_dir_;
  if (!on_.load(std::memory_order_relaxed)) return std::nullopt;
  auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) return std::nullopt;
  return *root / "dumps";
}

namespace {
constexpr std::size_t kDumpBuffer = 8192;

// What a failed write leaves unwritten is dropped.
void write_fd(int fd, std::string_view bytes) { ombrel_config_common::posix::write_all(fd, bytes); }
}  // namespace

std::optional<RawDump> RawDump::open(const std::filesystem::path& folder, const std::string& id_hex) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows in the open below
  ::chmod(folder.c_str(), 0700);
  const auto path = folder / (id_hex + ".raw");
  // The mode given to open applies only to a file it creates; the fchmod below also narrows one
  // that already existed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::warn(log::kSession, "session dump open failed", {{"error", std::strerror(errno)}, {"path", path.string()}});
    return std::nullopt;
  }
  ::fchmod(fd, 0600);
  log::info(log::kSession, "session raw-output dump enabled", {{"path", path.string()}});
  return RawDump(fd);
}

// Leaving -1 behind makes the source's destructor do nothing, so the descriptor is closed once.
RawDump::RawDump(RawDump&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}

RawDump& RawDump::operator=(RawDump&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      flush();
      ::close(fd_);
    }
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
  }
  return *this;
}

RawDump::~RawDump() {
  if (fd_ < 0) return;
  flush();
  ::close(fd_);
}

void RawDump::write(std::string_view bytes) {
  // Flushing first keeps the bytes in order. With 8000 bytes held, a piece of 300 would make 8300,
  // over 8192, so the 8000 go out and the 300 are kept; a piece of 10000 follows the flush
  // straight to the file.
  if (buffer_.size() + bytes.size() > kDumpBuffer) flush();
  if (bytes.size() >= kDumpBuffer) {
    write_fd(fd_, bytes);
    return;
  }
  buffer_.append(bytes);
}

void RawDump::resize_marker(std::uint16_t cols, std::uint16_t rows) {
  std::string marker;
  // A change to 80 by 24 is recorded as "OMBREL_RESIZE 80;24" between two NUL bytes. It goes
  // through write to keep its place among the output.
  marker.push_back('\0');
  fmt::format_to(std::back_inserter(marker), "OMBREL_RESIZE {};{}", cols, rows);
  marker.push_back('\0');
  write(marker);
}

void RawDump::flush() {
  if (buffer_.empty()) return;
  write_fd(fd_, buffer_);
  buffer_.clear();
}

}  // namespace ombrel_runner::diag
