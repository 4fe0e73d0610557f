// The shutdown grace, and stopping a foreign process for a take-over: real
// processes (sleep, a shell that ignores TERM, a sleep of another user), each
// reaped by a thread of the test so that a dead one really disappears.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runner/state/shutdown_grace.hpp"
#include "runner/state/take_over.hpp"
#include "skip_or_fail.hpp"
#include "temp_dir.hpp"

namespace ombrel_runner::take_over {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Denied = GrabDenied;

TEST(ShutdownGrace, TwelveSecondsLessTheAgeNeverBelowTwo) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kStart = 1'765'000'000'000;
  struct Case {
    std::int64_t started, now, grace_ms;
  };
  const Case cases[] = {
      {kStart, kStart, 12'000},
      {kStart, kStart + 500, 11'500},
      {kStart, kStart + 3'000, 9'000},
      {kStart, kStart + 9'999, 2'001},
      {kStart, kStart + 10'000, 2'000},
      {kStart, kStart + 12'999, 2'000},
      {kStart, kStart + 86'400'000, 2'000},
      {kStart, kStart - 5'000, 12'000},  // a clock that went back
      {kStart, 1, 12'000},               // a clock before the epoch reads 1 ms
      {kMin, kMax, 2'000},               // an age beyond the range
      {kMax, kMin, 12'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shutdown_grace::grace_for(c.started, c.now), milliseconds(c.grace_ms)) << c.started << " " << c.now;
}

TEST(TakeOverDenied, TheFiveTexts) {
  const std::pair<Denied, std::string> cases[] = {
      {Denied::open_here(),
       "that session is already open on this runner — switch to it instead of taking it over (taking over would kill "
       "our own agent only to start it again)"},
      {Denied::nothing_running(), "nothing is running that session — resume it instead of taking it over"},
      {Denied::working(4711),
       "that session is working right now (pid 4711) — stopping it would discard what it has not written yet; take it "
       "over once it goes idle"},
      {Denied::unconfirmed(4711),
       "pid 4711 cannot be confirmed as the process holding that session — close it there, then resume it"},
      {Denied::still_running(4294967295u),
       "could not stop pid 4294967295 — it is still running, so resuming here would put two agents on one "
       "conversation"},
  };
  for (const auto& [denied, text] : cases) EXPECT_EQ(denied.message(), text);
}

// A program in a process group of its own, reaped by a thread as soon as it
// ends; the whole group is killed at the end of the test.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ < 2) throw std::runtime_error("fork failed");
    ::setpgid(pid_, pid_);
    reaper_ = std::thread([this] {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    });
  }
  ~Child() {
    if (pid_ > 1) ::kill(-pid_, SIGKILL);
    if (reaper_.joinable()) reaper_.join();
  }
  pid_t pid() const { return pid_; }
  // The signal that ended it; 0 while it runs or when it exited normally.
  int ended_by() {
    reaper_.join();
    reaper_ = std::thread([] {});
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  std::thread reaper_;
};

// Runs `body` in a child process that first drops to an unused user id (and
// a process group of its own), so that no signal it sends can reach anything
// else; gives its exit status, or -1 when it could not run.
int as_stranger(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    constexpr gid_t kId = 3'999'999;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kId) != 0 || ::setuid(kId) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TakeOverStop, RealProcessesEndOrAreGivenUp) {
  struct Case {
    std::vector<std::string> argv;
    int ended_by;
  };
  // Each program makes its file once it is ready for the signal (the shell
  // after setting its trap).
  ombrel_test::TempDir dir;
  const std::string ready = (dir / "ready").string();
  const Case cases[] = {
      {{"sh", "-c", ": >\"$0\"; exec sleep 100", ready}, SIGTERM},                  // dies on TERM: no KILL
      {{"sh", "-c", "trap '' TERM; : >\"$0\"; sleep 100; exit 0", ready}, SIGKILL},  // ignores TERM, not KILL
  };
  for (const auto& c : cases) {
    std::filesystem::remove(ready);
    Child child(c.argv);
    for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(ready)) << c.argv[2];
    EXPECT_TRUE(stop_and_wait(static_cast<std::uint32_t>(child.pid())).has_value()) << c.argv[2];
    EXPECT_EQ(child.ended_by(), c.ended_by) << c.argv[2];
  }
}

TEST(TakeOverStop, APidAlreadyGoneSucceedsAtOnce) {
  pid_t gone = 0;
  {
    Child child({"true"});
    EXPECT_EQ(child.ended_by(), 0);
    gone = child.pid();
  }
  EXPECT_TRUE(stop_and_wait(static_cast<std::uint32_t>(gone)).has_value());
}

TEST(TakeOverStop, PidZeroSucceedsAndPidsOutOfRangeAreRefusedWithoutASignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the refused pids as a user that can reach nothing";
  // Pid 0 would reach the caller's own process group, 1 init, and the ids
  // above INT_MAX every process: run them where none of that can hurt.
  const int status = as_stranger([] {
    int failed = 0;
    if (!stop_and_wait(0).has_value()) failed |= 1;
    for (const std::uint32_t pid : {1u, static_cast<std::uint32_t>(INT_MAX) + 1u, 4294967295u}) {
      const auto r = stop_and_wait(pid);
      if (r.has_value() || r.error() != Denied::still_running(pid)) failed |= 2;
    }
    return failed;
  });
  EXPECT_EQ(status, 0);
}

// The pid of the first child of `parent`, waiting for it to appear.
pid_t child_of(pid_t parent) {
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return 0;
}

TEST(TakeOverStop, AProcessOfAnotherUserIsStillRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  OMBREL_REQUIRE_REFERENCE(fs::exists("/usr/sbin/runuser") || fs::exists("/sbin/runuser"), "runuser is missing");
  Child runuser({"runuser", "-u", "nobody", "--", "sleep", "100"});
  const pid_t sleeper = child_of(runuser.pid());
  ASSERT_GT(sleeper, 0);
  // Signals from a third user meet EPERM: the probe must count it as running.
  const int status = as_stranger([sleeper] {
    const auto r = stop_and_wait(static_cast<std::uint32_t>(sleeper));
    return !r.has_value() && r.error() == Denied::still_running(static_cast<std::uint32_t>(sleeper)) ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(::kill(sleeper, 0), 0);  // untouched
}

}  // namespace
}  // namespace ombrel_runner::take_over
