// The POSIX calls every package makes the same way: a file descriptor closed
// by its owner, a write that writes everything, waiting for a child with
// interrupted waits repeated, and starting a program with posix_spawn, so
// that a failure in the child (exec's own, or a step before it) comes back to
// the caller as an errno instead of as a silent exit 127, and so that a large
// process starts a program without copying its page tables as fork does.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace ombrel_config_common::posix {

// A file descriptor, closed when its owner goes. Negative means none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Both ends of a pipe, each close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
};

// A new pipe; errno when none could be made.
std::expected<Pipe, int> make_pipe();

// Writes every byte, repeating interrupted and short writes; on a descriptor
// that does not block, waits for room when it is full. None on success; else
// the error of the write that failed (EIO for one that wrote nothing).
std::error_code write_all(int fd, std::string_view bytes);

// Waits for the child `pid` to end and reaps it, repeating interrupted waits.
// Its wait status; none when waitpid failed (not a child of this process, or
// reaped already).
std::optional<int> wait_child(pid_t pid);

// ---- starting a program ----

// How the child is set up before the program runs. Each step is a plain
// description (no code runs in the child), carried out in the order below.
struct ChildSetup {
  // A place in `stdio`: keep this process's own descriptor.
  static constexpr int kKeep = -1;
  // A place in `stdio`: the null device (read-only for input, write-only
  // for output).
  static constexpr int kNullDevice = -2;

  enum class Group {
    Inherited,  // this process's group and session
    Own,        // a group of its own, its id the child's pid, so that what
                // the program starts can be ended with it
    Session,    // a new session (and group) that it leads
  };
  Group group = Group::Inherited;
  // A terminal's path, opened read-write as standard input, output and
  // error (`stdio` unused); in a new session it becomes the controlling
  // terminal.
  const char* terminal = nullptr;
  // Standard input, output and error: a descriptor of this process put in
  // each place, kKeep or kNullDevice.
  int stdio[3] = {kKeep, kKeep, kKeep};
  // The working folder; none: this process's own.
  const char* cwd = nullptr;
};

// Starts `file` (a path: no search) with `argv` and `envp` (null-terminated
// arrays, as execve takes them) set up as `setup` says, with every signal
// at its default action and none blocked, and every descriptor from 3 up
// closed. The pid of the child once exec worked; else the errno of what
// failed (a step or exec), with the failed child already reaped.
std::expected<pid_t, int> start_program(const char* file, char* const argv[], char* const envp[],
                                        const ChildSetup& setup);

}  // namespace ombrel_config_common::posix
