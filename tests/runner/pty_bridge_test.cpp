// The pseudo-terminal bridge with real pseudo-terminals and real children.
#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include <gtest/gtest.h>

#include "runner/pty/child_env.hpp"
#include "runner/pty/spawn.hpp"
#include "support.hpp"

namespace ombrel_runner::pty {
namespace {

using test::run_async;
namespace asio = boost::asio;

// Real programs are started on real pseudo-terminals, and the tests check what comes back through
// the output, control and exit parts of the Pty that spawn returns. A launch is built by sh or by
// hand, spawn_ok starts it, and coroutines run by run_async talk to the child. Where a child needs
// input, the test first waits for a marker in its output, then sends, then drains the output to
// its end. The tests share the executor of test::io() and this process's environment, which some
// of them change and leave changed.
PtyLaunch sh(std::string script, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  return PtyLaunch{"sh", {"-c", std::move(script)}, {}, std::nullopt, cols, rows};
}

// Throws rather than asserts, because a fatal gtest assertion only compiles in a function
// returning void. The exception still fails the test before a missing Pty can be used.
Pty spawn_ok(const PtyLaunch& launch) {
  auto pty = spawn(launch, test::io().get_executor());
  if (!pty) throw std::runtime_error("spawn failed: " + pty.error());
  return std::move(*pty);
}

// Reads until `needle` shows up or the output closes; gives all read.
asio::awaitable<std::string> read_until(PtyOutput& out, std::string_view needle) {
  std::string all;
  // The search covers all text so far, not just the new chunk, so a needle split between two
  // chunks is still found. Text that follows the needle in the same chunk is taken too, and a
  // later read will not see it again.
  while (all.find(needle) == std::string::npos) {
    auto chunk = co_await out.receive();
    if (!chunk) break;
    all += chunk->view();
  }
  co_return all;
}

// Ends only when receive gives nothing, so a child that keeps its terminal open keeps this
// waiting. It returns only what earlier reads have left.
asio::awaitable<std::string> read_all(PtyOutput& out) {
  std::string all;
  while (auto chunk = co_await out.receive()) all += chunk->view();
  co_return all;
}

TEST(PtyBridge, SizeInputAndExitReachTheChild) {
  // stty prints rows before columns, so 100 columns and 30 rows appear as "30 100". The read then
  // holds the child until the test has written.
  auto pty = spawn_ok(sh("stty size; read x; echo got:$x; exit 3", 100, 30));
  ASSERT_TRUE(pty.pid.has_value());
  auto [first, second, status] = run_async<std::tuple<std::string, std::string, std::optional<ExitStatus>>>(
      [&]() -> asio::awaitable<std::tuple<std::string, std::string, std::optional<ExitStatus>>> {
        auto first = co_await read_until(pty.output, "30 100");
        // The terminal is still in line mode, so the child's read gets nothing before the line
        // feed. The terminal may echo "hi" itself, which is why the test looks for "got:hi".
        EXPECT_TRUE(co_await pty.control.write("hi\n"));
        auto second = co_await read_all(pty.output);
        auto status = co_await pty.exit->wait();
        co_return std::tuple{first, second, status};
      });
  EXPECT_NE(first.find("30 100"), std::string::npos) << first;
  EXPECT_NE(second.find("got:hi"), std::string::npos) << second;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{3, false}));
}

TEST(PtyBridge, TerminateEndsTheChildUnsuccessfully) {
  auto pty = spawn_ok(PtyLaunch{"sleep", {"100"}, {}, std::nullopt, 80, 24});
  auto [sent, status] = run_async<std::pair<bool, std::optional<ExitStatus>>>(
      [&]() -> asio::awaitable<std::pair<bool, std::optional<ExitStatus>>> {
        // A promise can only be moved, and sharing it makes the callback copyable. It also keeps
        // the promise alive for whichever of callback and coroutine finishes last.
        auto answer = std::make_shared<std::promise<bool>>();
        auto fut = answer->get_future();
        PtyControl terminate = Terminate{[answer](bool s) { answer->set_value(s); }};
        EXPECT_TRUE(co_await pty.control.send(std::move(terminate)));
        auto status = co_await pty.exit->wait();
        // get() blocks the thread instead of suspending the coroutine, so it comes after the
        // awaited exit.
        co_return std::pair{fut.get(), status};
      });
  EXPECT_TRUE(sent);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->success);
}

TEST(PtyBridge, ChildEnvironmentFollowsTheRules) {
  // Planting each name here first makes its absence in the child proof of removal, not of never
  // having been set.
  for (auto name : kRemovedVars) ::setenv(std::string(name).c_str(), "leak", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_CTYPE");
  ::unsetenv("LANG");
  auto pty = spawn_ok(PtyLaunch{"env", {}, {}, std::nullopt, 80, 24});
  auto text = run_async<std::string>([&]() -> asio::awaitable<std::string> { co_return co_await read_all(pty.output); });
  // The terminal turns each line feed into "\r\n". Matching it also pins the end of the value, so
  // a longer value would not pass.
  EXPECT_NE(text.find("TERM=xterm-256color\r\n"), std::string::npos);
  EXPECT_NE(text.find("COLORTERM=truecolor\r\n"), std::string::npos);
  EXPECT_NE(text.find("LC_CTYPE=C.UTF-8\r\n"), std::string::npos);
  for (auto name : kRemovedVars) EXPECT_EQ(text.find(std::string(name) + "="), std::string::npos) << name;
}

TEST(PtyBridge, ChildLocaleIsUtf8) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_CTYPE");
  ::unsetenv("LANG");
  // locale reports the encoding the C library really picked, so this shows that the added locale
  // takes effect and is not merely present.
  auto pty = spawn_ok(PtyLaunch{"locale", {"charmap"}, {}, std::nullopt, 80, 24});
  auto text = run_async<std::string>([&]() -> asio::awaitable<std::string> { co_return co_await read_all(pty.output); });
  EXPECT_NE(text.find("UTF-8"), std::string::npos) << text;
}

TEST(PtyBridge, WorkingFolderIsEntered) {
  test::TempDir dir;
  auto launch = sh("pwd");
  launch.cwd = dir.path().string();
  auto pty = spawn_ok(launch);
  auto text = run_async<std::string>([&]() -> asio::awaitable<std::string> { co_return co_await read_all(pty.output); });
  // The temporary folder may lie behind a symbolic link, and a shell without a fitting PWD prints
  // the resolved path.
  EXPECT_NE(text.find(std::filesystem::canonical(dir.path()).string()), std::string::npos) << text;
}

TEST(PtyBridge, MissingProgramFailsAtOnce) {
  // A bare name is looked up on PATH while a path with slashes is not; both must fail in spawn
  // itself with the same text, not later as an exit status.
  auto pty = spawn(PtyLaunch{"ombrel-no-such-program", {}, {}, std::nullopt, 80, 24}, test::io().get_executor());
  ASSERT_FALSE(pty.has_value());
  EXPECT_EQ(pty.error(), "spawn_command: No such file or directory");
  auto bad_path = spawn(PtyLaunch{"/nonexistent/prog", {}, {}, std::nullopt, 80, 24}, test::io().get_executor());
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_EQ(bad_path.error(), "spawn_command: No such file or directory");
}

TEST(PtyBridge, MissingWorkingFolderFailsTheSpawn) {
  auto launch = sh("true");
  launch.cwd = "/nonexistent/folder/for/ombrel";
  auto pty = spawn(launch, test::io().get_executor());
  ASSERT_FALSE(pty.has_value());
  EXPECT_EQ(pty.error(), "spawn_command: No such file or directory");
}

TEST(PtyBridge, FloodThenExitLosesNothing) {
  auto pty = spawn_ok(PtyLaunch{test::helper("ptyhelper").string(), {"flood"}, {}, std::nullopt, 80, 24});
  auto text = run_async<std::string>([&]() -> asio::awaitable<std::string> { co_return co_await read_all(pty.output); });
  // The size, 1 MiB, shows that nothing was lost at the exit, and the next check that nothing else
  // was mixed in.
  EXPECT_EQ(text.size(), 1048576u);
  EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
}

TEST(PtyBridge, BinaryInputIsWrittenWhole) {
  test::TempDir dir;
  const auto out = dir / "got";
  // Raw mode passes on bytes such as 3 and 4, which would otherwise mean interrupt and end of
  // input. "ready" is printed after stty, so the test cannot write before the mode is set.
  auto pty = spawn_ok(sh("stty raw -echo; echo ready; head -c 256 > '" + out.string() + "'; echo done"));
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  run_async<int>([&]() -> asio::awaitable<int> {
    co_await read_until(pty.output, "ready");
    EXPECT_TRUE(co_await pty.control.write(all_bytes));
    // Reading to the end waits for the shell to finish, so the file is complete when it is
    // compared.
    co_await read_all(pty.output);
    co_return 0;
  });
  EXPECT_EQ(test::read_file(out), all_bytes);
}

// More than the terminal takes at once: the control thread waits for room
// and writes the rest, in order, while the output goes on being read.
TEST(PtyBridge, InputLargerThanTheTerminalTakesIsWrittenWhole) {
  test::TempDir dir;
  const auto out = dir / "got";
  constexpr std::size_t kBytes = 256 * 1024;
  auto pty = spawn_ok(
      sh("stty raw -echo; echo ready; head -c " + std::to_string(kBytes) + " > '" + out.string() + "'; echo done"));
  std::string input;
  // The pattern repeats every 251 bytes, so lost or swapped blocks of a power of two show up. The
  // second half starts at 131072 % 251 = 50 steps into the pattern, so swapped halves would
  // differ.
  for (std::size_t i = 0; i < kBytes; ++i) input.push_back(static_cast<char>(i * 7 % 251));
  run_async<int>([&]() -> asio::awaitable<int> {
    co_await read_until(pty.output, "ready");
    EXPECT_TRUE(co_await pty.control.write(input.substr(0, kBytes / 2)));
    EXPECT_TRUE(co_await pty.control.write(input.substr(kBytes / 2)));
    const auto rest = co_await read_all(pty.output);
    EXPECT_NE(rest.find("done"), std::string::npos) << rest;
    co_return 0;
  });
  EXPECT_EQ(test::read_file(out), input);
}

TEST(PtyBridge, AfterTheControlThreadEndsSendsAreNotQueued) {
  auto pty = spawn_ok(sh("exit 0"));
  auto [status, write_ok, resize_ok] = run_async<std::tuple<std::optional<ExitStatus>, bool, bool>>(
      [&]() -> asio::awaitable<std::tuple<std::optional<ExitStatus>, bool, bool>> {
        co_await read_all(pty.output);
        auto status = co_await pty.exit->wait();
        // The control thread ends at the exit; give it the moment it needs.
        bool w = true, r = true;
        // Up to 200 rounds of 10 ms, about two seconds; it stops early once both calls are refused
        // in the same round.
        for (int i = 0; i < 200 && (w || r); ++i) {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
          w = co_await pty.control.write("x");
          r = co_await pty.control.resize(10, 10);
        }
        co_return std::tuple{status, w, r};
      });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{0, true}));
  EXPECT_FALSE(write_ok);
  EXPECT_FALSE(resize_ok);
}

TEST(PtyBridge, ChildKilledBySignalIsNoSuccess) {
  // $$ is the shell's own process id, so the direct child dies by a signal it cannot catch.
  auto pty = spawn_ok(sh("kill -9 $$"));
  auto status = run_async<std::optional<ExitStatus>>([&]() -> asio::awaitable<std::optional<ExitStatus>> {
    co_await read_all(pty.output);
    co_return co_await pty.exit->wait();
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->success);
}

TEST(PtyBridge, ResizeReachesTheChild) {
  auto pty = spawn_ok(sh("stty raw -echo; echo ready; head -c 1 >/dev/null; stty size"));
  auto text = run_async<std::string>([&]() -> asio::awaitable<std::string> {
    co_await read_until(pty.output, "ready");
    // The resize must go before the byte: head holds the child until "x" arrives, and only then
    // does stty look at the size.
    EXPECT_TRUE(co_await pty.control.resize(120, 40));
    EXPECT_TRUE(co_await pty.control.write("x"));
    co_return co_await read_all(pty.output);
  });
  EXPECT_NE(text.find("40 120"), std::string::npos) << text;
}

TEST(PtyBridge, KillerLeavesLowProcessIdsAlone) {
  struct Case {
    std::optional<std::uint32_t> pid;
  };
  // To POSIX kill, 0 means the caller's own group and -1 everything it may signal, so treating
  // these ids as groups could hit the test run itself.
  for (auto c : {Case{std::nullopt}, Case{0}, Case{1}}) {
    PortableKiller killer(c.pid, std::make_shared<ChildLife>());
    EXPECT_FALSE(killer.terminate());
    killer.kill_outright();  // must not signal process group 0 or 1
  }
  SUCCEED();
}

TEST(PtyBridge, LaunchRecordHoldsWhatWasStarted) {
  auto pty = spawn_ok(PtyLaunch{"sh", {"-c", "exit 0"}, {{"A", "1"}}, std::nullopt, 80, 24});
  EXPECT_EQ(pty.launch.runner_version, "0.8.7");
  EXPECT_EQ(pty.launch.program, "sh");
  EXPECT_EQ(pty.launch.args, (std::vector<std::string>{"-c", "exit 0"}));
  EXPECT_EQ(pty.launch.env_fingerprint.size(), 16u);
  EXPECT_FALSE(pty.launch.lock_step);
  run_async<int>([&]() -> asio::awaitable<int> {
    co_await read_all(pty.output);
    co_await pty.exit->wait();
    co_return 0;
  });
}

TEST(PtyBridge, FingerprintIgnoresTheUntouchedEnvironment) {
  ::setenv("OMBREL_TEST_UNRELATED", "one", 1);
  // a and b differ only in an inherited variable, c in an entry of its own launch, so only c may
  // change the fingerprint.
  auto a = spawn_ok(PtyLaunch{"true", {}, {{"X", "1"}}, std::nullopt, 80, 24});
  ::setenv("OMBREL_TEST_UNRELATED", "two", 1);
  auto b = spawn_ok(PtyLaunch{"true", {}, {{"X", "1"}}, std::nullopt, 80, 24});
  auto c = spawn_ok(PtyLaunch{"true", {}, {{"X", "2"}}, std::nullopt, 80, 24});
  EXPECT_EQ(a.launch.env_fingerprint, b.launch.env_fingerprint);
  EXPECT_NE(a.launch.env_fingerprint, c.launch.env_fingerprint);
  run_async<int>([&]() -> asio::awaitable<int> {
    // Pointers are used because a braced list of Pty values would have to copy them.
    for (Pty* p : {&a, &b, &c}) {
      co_await read_all(p->output);
      co_await p->exit->wait();
    }
    co_return 0;
  });
}

}  // namespace
}  // namespace ombrel_runner::pty
