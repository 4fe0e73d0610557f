// Running one outside program to its end from a coroutine: started with
// posix_spawn from a resolved path and an argument array (never through a
// shell, so no text is ever read as a command), in a process group of its
// own, in a given folder, with standard input from the null device or from
// given bytes. Standard error (and, when asked, standard output) is kept up
// to a cap and drained past it, so the program never blocks on a full pipe.
//
// When the program ends, when the time limit passes or when the waiting
// coroutine is cancelled or destroyed, the whole group is killed with
// SIGKILL and the program reaped, so nothing the program started can hold a
// pipe open and no zombie is left. Members of the group that became this
// process's children (when it is a child subreaper) are reaped as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ombrel_platform::child_run {

inline constexpr std::size_t kStderrCap = 64 * 1024;

struct Spec {
  std::string path;                 // the program file, resolved already
  std::vector<std::string> argv;    // argv[0] included
  std::vector<std::string> env;     // "NAME=value"
  std::optional<std::string> cwd;   // none: this process's own folder
  std::optional<std::string> input; // none: standard input from /dev/null
  std::size_t stderr_cap = kStderrCap;
  // Standard output kept up to this many bytes; 0: drained unread.
  std::size_t stdout_cap = 0;
};

struct Ended {
  int raw_status = 0;  // as waitpid gives it: 0 is a clean exit with status 0
  std::string err;     // the first `stderr_cap` bytes
  std::string out;     // the first `stdout_cap` bytes
};

struct Failure {
  enum class Kind { Start, TimedOut };
  Kind kind = Kind::Start;
  int error = 0;        // errno for Start
  std::string message;  // the system's text for Start
};

// Runs the program once under `limit` (measured on the monotonic clock from
// the call). A text holding a NUL byte fails to start with EINVAL instead of
// being cut.
boost::asio::awaitable<std::expected<Ended, Failure>> run(Spec spec, std::chrono::steady_clock::duration limit);

}  // namespace ombrel_platform::child_run
