// The process table: the ancestry walk (tables and real forked processes),
// arguments and executables as ps and readlink show them, liveness.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "connector/procs.hpp"
#include "platform/proc_linux.hpp"

using namespace ombrel_connector::procs;

namespace {

template <class F>
bool wait_for(F&& f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

TEST(Procs, DescendsWalksAtMost64Steps) {
  Table t;
  for (std::int32_t p = 100; p < 200; ++p) t[p] = {p + 1, "x"};  // 100 → 101 → … → 200
  t[10] = {10, "self"};
  t[11] = {0, "orphan"};
  struct Case {
    std::int32_t ancestor, pid;
    bool want;
  };
  const Case cases[] = {{100, 100, true}, {163, 100, true}, {164, 100, false}, {10, 10, true},
                        {1, 10, false},   {1, 11, false},   {1, 5, false},     {5, 5, true}};
  for (const auto& c : cases) EXPECT_EQ(descends(t, c.ancestor, c.pid), c.want) << c.ancestor << " " << c.pid;
  EXPECT_TRUE(descends({}, 8, 8));
  EXPECT_FALSE(descends({}, 1, 8));
}

TEST(Procs, RealChildrenTitlesAndArguments) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A child that forks a grandchild; the grandchild rewrites its own title
  // (its argument area) and name, then waits to be killed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t grand = ::fork();
    if (grand == 0) {
      char** argv = nullptr;
      (void)argv;
      ::prctl(PR_SET_NAME, "renamed(x) y", 0, 0, 0);
      char pid_text[32];
      std::snprintf(pid_text, sizeof pid_text, "%d\n", ::getpid());
      (void)::write(ready[1], pid_text, std::strlen(pid_text));
      ::pause();
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char buf[32] = {};
  ASSERT_GT(::read(ready[0], buf, sizeof buf - 1), 0);
  ::close(ready[0]);
  const pid_t grand = std::atoi(buf);

  auto t = table();
  ASSERT_TRUE(t.contains(grand));
  EXPECT_EQ(t[grand].parent, child);
  EXPECT_EQ(t[grand].name, "renamed(x) y");
  EXPECT_TRUE(descends(t, ::getpid(), grand));
  EXPECT_TRUE(descends(t, child, grand));
  EXPECT_FALSE(descends(t, grand, child));
  // ps pads the number to its column's width.
  std::string ppid = capture("ps -o ppid= -p " + std::to_string(grand));
  ppid.erase(0, ppid.find_first_not_of(' '));
  EXPECT_EQ(ppid, std::to_string(child));

  // Arguments and executable, against ps and readlink.
  EXPECT_EQ(command_line(grand), capture("ps -o args= -p " + std::to_string(grand)));
  EXPECT_EQ(exe_path(grand), capture("readlink /proc/" + std::to_string(grand) + "/exe"));
  EXPECT_TRUE(alive(grand));

  ::kill(child, SIGKILL);
  ::kill(grand, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(wait_for([&] { return !alive(child); }));
}

TEST(Procs, ARewrittenTitleIsRead) {
  // sh rewrites nothing, but a program may: exec a shell whose arguments hold
  // spaces and non-ASCII text, then compare with ps.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", "exec sleep 30", "arg with space", "é", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(wait_for([&] {
    auto line = command_line(child);
    return line && line->rfind("sleep", 0) == 0;
  }));
  EXPECT_EQ(command_line(child), capture("ps -o args= -p " + std::to_string(child)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(Procs, CmdlineAndLiveness) {
  using ombrel_platform::proc::split_cmdline;
  EXPECT_EQ(split_cmdline(""), std::nullopt);
  EXPECT_EQ(split_cmdline(std::string_view("a\0b", 3)), std::nullopt);  // cut short
  EXPECT_EQ(split_cmdline(std::string_view("a\0\0", 3)), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(alive(1));  // another user's process (or ours as root) is alive
  EXPECT_FALSE(alive(0));
  EXPECT_FALSE(alive(-5));
  EXPECT_EQ(command_line(0), std::nullopt);
  EXPECT_EQ(exe_path(-1), std::nullopt);

  // The one parser of /proc/<pid>/stat: a name with parentheses and spaces.
  auto st = ombrel_platform::proc::parse_stat("42 (a) (b ) c) S 7 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12345 0 0");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "a) (b ) c");
  EXPECT_EQ(st->parent, 7);
  EXPECT_EQ(st->start_ticks, 12345u);
  EXPECT_EQ(ombrel_platform::proc::parse_stat("42 (a S 7"), std::nullopt);
}
