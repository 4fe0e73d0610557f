// The start time of a process, checked against ps and across an ended
// process and a reused process id.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/proc_start.hpp"

namespace ombrel_platform {
namespace {

// `ps -o lstart= -p <pid>` as epoch seconds, in the local time zone.
std::optional<long long> ps_start(pid_t pid) {
  const std::string cmd = "LC_ALL=C ps -o lstart= -p " + std::to_string(pid);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[128] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  if (!got) return std::nullopt;
  struct tm tm {};
  if (!::strptime(buf, "%a %b %d %H:%M:%S %Y", &tm)) return std::nullopt;
  tm.tm_isdst = -1;
  return static_cast<long long>(::mktime(&tm));
}

pid_t sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(ProcStart, AgreesWithPsAndEndsWithTheProcess) {
  const pid_t pid = sleeper();
  ASSERT_GT(pid, 0);
  const auto us = process_start_us(pid);
  ASSERT_TRUE(us);
  const auto ps = ps_start(pid);
  ASSERT_TRUE(ps);
  const long long secs = static_cast<long long>(*us / 1'000'000);
  EXPECT_LE(std::llabs(secs - *ps), 1) << secs << " vs " << *ps;
  EXPECT_EQ(process_start_us(pid), us);  // stable
  const auto self = process_start_us(::getpid());
  ASSERT_TRUE(self);
  EXPECT_LE(*self, *us);
  end(pid);
  EXPECT_FALSE(process_start_us(pid));
  EXPECT_FALSE(process_start_us(0));
  EXPECT_FALSE(process_start_us(-1));
}

// Where the test may choose the next process id (root in a pid namespace
// it owns), two processes with the same id get different start times.
TEST(ProcStart, AReusedIdIsAnotherProcess) {
  const pid_t first = sleeper();
  ASSERT_GT(first, 0);
  const auto before = process_start_us(first);
  end(first);
  ASSERT_TRUE(before);
  ::usleep(20'000);  // more than one clock tick
  for (int attempt = 0; attempt < 20; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!last) GTEST_SKIP() << "the next process id cannot be chosen here";
      last << (first - 1);
      if (!last.flush()) GTEST_SKIP() << "the next process id cannot be chosen here";
    }
    const pid_t again = sleeper();
    if (again != first) {
      end(again);
      continue;
    }
    const auto after = process_start_us(again);
    end(again);
    ASSERT_TRUE(after);
    EXPECT_GT(*after, *before);
    return;
  }
  GTEST_SKIP() << "another process took the id every time";
}

}  // namespace
}  // namespace ombrel_platform
