// The runner's diagnostic switches: three log switches (attach, state, OSC)
// and the raw-output dump, each on when its environment variable is set or
// when the desktop's developer switch turns it on at run time.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>

namespace ombrel_runner::diag {

class LogSwitch {
 public:
  explicit constexpr LogSwitch(const char* variable) : variable_(variable) {}
  // On when the variable is set (read once per process) or turned on.
  bool active() const;
  void set(bool on) { on_.store(on, std::memory_order_relaxed); }

 private:
  const char* variable_;
  mutable std::once_flag once_;
  mutable bool forced_ = false;
  std::atomic<bool> on_{false};
};

extern LogSwitch ATTACH_LOG;
extern LogSwitch STATE_LOG;
extern LogSwitch OSC_LOG;

class DumpSwitch {
 public:
  // The folder dumps go to: OMBREL_DUMP_DIR when set (an empty value is the
  // working folder), else `dumps` under the state root while the switch is
  // on, else none.
  std::optional<std::filesystem::path> dir() const;
  void set(bool on) { on_.store(on, std::memory_order_relaxed); }

 private:
  mutable std::once_flag once_;
  mutable std::optional<std::filesystem::path> env_dir_;
  std::atomic<bool> on_{false};
};

extern DumpSwitch RAW_DUMP;

// One session's raw dump: every byte its program wrote, as read, with a
// marker at each size change, through an 8 KiB buffer. Write errors are
// dropped. The folder is made 0700 and the file 0600: it holds everything
// the session printed.
class RawDump {
 public:
  // Opens `<folder>/<id>.raw` (created or truncated); logs the outcome.
  static std::optional<RawDump> open(const std::filesystem::path& folder, const std::string& id_hex);
  RawDump(RawDump&& o) noexcept;
  RawDump& operator=(RawDump&& o) noexcept;
  ~RawDump();

  void write(std::string_view bytes);
  void resize_marker(std::uint16_t cols, std::uint16_t rows);
  void flush();

 private:
  explicit RawDump(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace ombrel_runner::diag
