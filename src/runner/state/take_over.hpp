// Taking over a conversation that an agent process outside the runner holds:
// the runner stops that process itself and, once it is gone, resumes the
// conversation here. `stop_and_wait` does the stopping; `GrabDenied` is why a
// take-over was refused.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace ombrel_runner::take_over {

struct GrabDenied {
  enum class Kind : std::uint8_t { OpenHere, NothingRunning, Working, Unconfirmed, StillRunning };
  Kind kind = Kind::NothingRunning;
  std::uint32_t pid = 0;  // Working, Unconfirmed, StillRunning

  static GrabDenied open_here() { return {Kind::OpenHere, 0}; }
  static GrabDenied nothing_running() { return {Kind::NothingRunning, 0}; }
  static GrabDenied working(std::uint32_t pid) { return {Kind::Working, pid}; }
  static GrabDenied unconfirmed(std::uint32_t pid) { return {Kind::Unconfirmed, pid}; }
  static GrabDenied still_running(std::uint32_t pid) { return {Kind::StillRunning, pid}; }

  // The text the user sees.
  std::string message() const;
  friend bool operator==(const GrabDenied&, const GrabDenied&) = default;
};

// Sends SIGTERM to `pid`, then SIGKILL once 700 ms have passed, probing every
// 50 ms until no such process exists; gives up with StillRunning after about
// 3 s (and at least 2.3 s after the SIGKILL). A process of another user
// (EPERM on the probe) counts as running.
//
// Pid 0 succeeds at once without a signal: it would reach our own process
// group. Pid 1 and pids above INT_MAX (which would become a negative pid and
// so a process group, or every process) are refused as StillRunning without
// a signal.
//
// Blocks its thread for up to about 3 s: run it on the blocking pool.
std::expected<void, GrabDenied> stop_and_wait(std::uint32_t pid);

}  // namespace ombrel_runner::take_over
