/*
 * Puts a refused take-over into words and ends a process by its pid, asking with SIGTERM and then
 * forcing with SIGKILL. The outcome rests on an existence probe repeated in a loop, not on what
 * the signal calls return. Times come from the steady clock, so setting the system clock cannot
 * shorten or stretch the waits.
 */
#include "runner/state/take_over.hpp"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <optional>

#include <fmt/format.h>

namespace ombrel_runner::take_over {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kKillAfter{700};
constexpr milliseconds kGiveUpAfter{3000};
// Counted from the SIGKILL, while kGiveUpAfter counts from the SIGTERM, and both must have passed.
// On schedule they meet at 700 + 2300 = 3000 ms; if the SIGKILL goes out late, at 1500 ms, giving
// up moves to 3800 ms.
constexpr milliseconds kGiveUpAfterKill{2300};
constexpr milliseconds kProbeEvery{50};

// Whether a process with this id exists; one we may not signal still does.
bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Sleeps the whole period, resuming after a signal for what was left.
void nap(milliseconds period) {
  // The whole period goes into the nanosecond field, which nanosleep accepts only below one
  // second: 50 ms gives 50,000,000. A period of 1000 ms or more would be rejected with EINVAL and
  // not sleep at all.
  timespec left{0, static_cast<long>(std::chrono::nanoseconds(period).count())};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::string GrabDenied::message() const {
  switch (kind) {
    case Kind::OpenHere:
      return "that session is already open on this runner — switch to it instead of taking it over (taking over "
             "would kill our own agent only to start it again)";
    case Kind::NothingRunning:
      return "nothing is running that session — resume it instead of taking it over";
    case Kind::Working:
      return fmt::format(
          "that session is working right now (pid {}) — stopping it would discard what it has not written yet; take "
          "it over once it goes idle",
          pid);
    case Kind::Unconfirmed:
      return fmt::format("pid {} cannot be confirmed as the process holding that session — close it there, then resume it",
                         pid);
    case Kind::StillRunning:
      return fmt::format(
          "could not stop pid {} — it is still running, so resuming here would put two agents on one conversation", pid);
  }
  return {};
}

std::expected<void, GrabDenied> stop_and_wait(std::uint32_t pid) {
  if (pid == 0) return {};
  if (pid == 1 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::unexpected(GrabDenied::still_running(pid));
  const auto target = static_cast<pid_t>(pid);
  // Errors of the signals themselves do not matter: the probe decides.
  (void)::kill(target, SIGTERM);
  const auto start = Clock::now();
  std::optional<milliseconds> killed_at;
  while (true) {
    // Probed before the clock is looked at, so a process that is gone counts as success even past
    // the time limit. One that has exited but is not yet reaped by its parent still answers the
    // probe.
    if (!exists(target)) return {};
    const auto elapsed = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    if (!killed_at && elapsed >= kKillAfter) {
      (void)::kill(target, SIGKILL);
      // Once set, this also keeps SIGKILL from being sent a second time.
      killed_at = elapsed;
    } else if (killed_at && elapsed >= kGiveUpAfter && elapsed - *killed_at >= kGiveUpAfterKill) {
      return std::unexpected(GrabDenied::still_running(pid));
    }
    nap(kProbeEvery);
  }
}

}  // namespace ombrel_runner::take_over
