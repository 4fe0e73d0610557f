// The POSIX calls every package makes the same way: a file descriptor closed
// by its owner, a write that writes everything, waiting for a child with
// interrupted waits repeated, and starting a program with fork and exec so
// that a failure in the child (exec's own, or a step before it) comes back to
// the parent through a close-on-exec pipe instead of as a silent exit 127.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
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

// Writes every byte, repeating interrupted and short writes. None on success;
// else the error of the write that failed (EIO for one that wrote nothing).
std::error_code write_all(int fd, std::string_view bytes);

// Waits for the child `pid` to end and reaps it, repeating interrupted waits.
// Its wait status; none when waitpid failed (not a child of this process, or
// reaped already).
std::optional<int> wait_child(pid_t pid);

// ---- starting a program ----

// The steps a forked child takes before exec (setting up its descriptors, its
// session, its working folder). They run between fork and exec, so they may
// only make async-signal-safe calls. They return false when a step failed,
// with errno telling why.
struct ChildSteps {
  bool (*run)(void* context);
  void* context;
};

// Starts `file` with `argv` and `envp` (null-terminated arrays, as execve
// takes them) in a forked child that takes `steps`, then has every signal
// back at its default action and none blocked, every descriptor from 3 up
// closed, and execs. The pid of the child once exec worked; else the errno of
// what failed (fork, a step or exec), with the failed child already reaped.
std::expected<pid_t, int> start_program(const char* file, char* const argv[], char* const envp[],
                                        ChildSteps steps);

// The same with the steps as a callable: `bool steps()`.
template <class Steps>
  requires std::is_invocable_r_v<bool, Steps&>
std::expected<pid_t, int> start_program(const char* file, char* const argv[], char* const envp[],
                                        Steps&& steps) {
  using S = std::remove_reference_t<Steps>;
  return start_program(file, argv, envp,
                       ChildSteps{[](void* c) -> bool { return (*static_cast<S*>(c))(); },
                                  const_cast<void*>(static_cast<const void*>(&steps))});
}

}  // namespace ombrel_config_common::posix
