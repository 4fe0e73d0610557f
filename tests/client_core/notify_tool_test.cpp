// Notifications shared between processes on one state root: the tool
// client_core-notify as the second process, util-linux flock as a holder of
// the attention-master lock, python3-dbusmock's notification server on a
// private session bus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/temp_env.hpp"
#include "desktop_bus.hpp"
#include "skip_or_fail.hpp"

namespace {

namespace fs = std::filesystem;
using ombrel_test::capture;
using ombrel_test::TempDir;

std::string tool() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "client_core-notify").native();
}

// The tool's standard output (its standard error too when `with_errors`)
// and its exit status; `env` is put before the command.
struct ToolRun {
  std::string out;
  int status;
};
ToolRun run_tool(const std::string& args, bool with_errors = false, const std::string& env = "") {
  std::string out = capture(fmt::format("{} {} {} {}; echo \"status=$?\"", env, tool(), args,
                                        with_errors ? "2>&1" : "2>/dev/null"));
  const auto mark = out.rfind("status=");
  if (mark == std::string::npos) return {out, -1};
  const int status = std::stoi(out.substr(mark + 7));
  out.erase(mark);
  return {out, status};
}

TEST(NotifyTool, OneProcessOfTheStateRootNotifiesAndFlockSeesItsLock) {
  OMBREL_REQUIRE_REFERENCE(ombrel_test::have_dbusmock() && fs::exists("/usr/bin/flock"),
                           "python3-dbusmock, dbus-daemon or util-linux flock is missing");
  ASSERT_TRUE(ombrel_test::private_session_bus());
  ombrel_test::MockNotifications server("body actions");
  TempDir root;
  const std::string r = fmt::format("--root {}", root.path().native());
  const fs::path lock = root.path() / "locks" / "attention-master.lock";

  // The switch off: silent, and the lock is never tried.
  ASSERT_EQ(run_tool(r + " set false true once").status, 0);
  EXPECT_EQ(run_tool(r + " notify t b local s1").out, "false\n");
  EXPECT_FALSE(fs::exists(lock));

  // Another process holds the lock: silent while it lives.
  ASSERT_EQ(run_tool(r + " set true true once").status, 0);
  fs::create_directories(lock.parent_path());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t holder = ombrel_test::spawn_tied(
      {"/usr/bin/flock", "-n", "-o", lock.native(), "/bin/sh", "-c", "echo $$; exec sleep 600"}, fds[1]);
  ::close(fds[1]);
  std::string sleeper;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') sleeper += c;
  ::close(fds[0]);
  ASSERT_FALSE(sleeper.empty());
  EXPECT_EQ(run_tool(r + " notify t b local s1").out, "false\n");

  // Once it has exited, the tool notifies; its lock went with it.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::kill(std::stoi(sleeper), SIGKILL);
  EXPECT_EQ(run_tool(r + " notify title body local s1").out, "true\n");
  EXPECT_NE(ombrel_test::MockNotifications::calls().find("'title'"), std::string::npos);
  EXPECT_EQ(ombrel_test::run(fmt::format("/usr/bin/flock -n {} true", lock.native())), 0);
}

TEST(NotifyTool, SwitchesThroughTheTool) {
  TempDir root;
  const std::string r = fmt::format("--root {}", root.path().native());
  EXPECT_EQ(run_tool(r + " prefs").out, "{\"notify\":true,\"badge\":true,\"bounce\":\"once\"}\n");
  ASSERT_EQ(run_tool(r + " set true false persistent").status, 0);
  EXPECT_EQ(run_tool(r + " prefs").out, "{\"notify\":true,\"badge\":false,\"bounce\":\"persistent\"}\n");
  const ToolRun refused = run_tool(r + " set false false Once", true);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "client_core-notify: unknown bounce style: Once\n");
  EXPECT_EQ(run_tool(r + " prefs").out, "{\"notify\":true,\"badge\":false,\"bounce\":\"persistent\"}\n");
}

TEST(NotifyTool, AStateRootThatIsAFileKeepsTheDefaults) {
  TempDir dir;
  const fs::path file = dir.path() / "home";
  std::ofstream(file) << "not a folder";
  const std::string env = fmt::format("OMBREL_HOME={}", file.native());
  const std::string out = run_tool("prefs", true, env).out;
  EXPECT_TRUE(out.starts_with("ombrel: cannot resolve the state root (")) << out;
  EXPECT_NE(out.find(") — attention prefs use the default and won't persist\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("{\"notify\":true,\"badge\":true,\"bounce\":\"once\"}\n")) << out;
  const ToolRun set = run_tool("set true true once", true, env);
  EXPECT_NE(set.out.find("client_core-notify: no state root — attention prefs have nowhere to live\n"),
            std::string::npos)
      << set.out;
  EXPECT_EQ(set.status, 1);
}

}  // namespace
