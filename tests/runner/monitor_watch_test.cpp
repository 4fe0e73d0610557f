// The instance watcher and the recent-conversations scan over real files in
// temporary homes and a real child process whose instance record is live.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "claude_state/procinfo.hpp"
#include "runner/monitor/instance_watch.hpp"
#include "runner/monitor/list_scans.hpp"
#include "moments.hpp"
#include "support.hpp"

namespace watch = ombrel_runner::instance_watch;
namespace scans = ombrel_runner::list_scans;
namespace cs = ombrel_claude_state;
namespace cx = ombrel_codex_state;
namespace fs = std::filesystem;
namespace test = ombrel_runner::test;
using namespace std::chrono_literals;

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives the children this
// process's environment.
extern char** environ;

namespace {

// Replaces the file whole and makes its folders when needed. This truncates and then writes in
// place, so a watcher can see it as more than one event; steps that need a single event write
// elsewhere and rename.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A `sleep 600` child killed and reaped by pid at the end.
struct Sleeper {
  // -1 stands for no child. The destructor tests for it because kill with a pid of -1 would signal
  // every process this user may signal.
  pid_t pid = -1;
  Sleeper() {
    // argv needs writable characters, so the words live in local strings; the child has its own
    // copy of them once the spawn returns.
    std::string a0 = "sleep", a1 = "600";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    // posix_spawnp returns an error number and not -1, and after a failure the pid's value is
    // unspecified, so it is set back to "no child".
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  // The wait after the kill removes the zombie. Until then the pid stays taken, so the signal
  // cannot hit a stranger that was given the same number.
  ~Sleeper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A live instance record of `pid` in the home.
void record(const fs::path& claude, pid_t pid, const std::string& session, const std::string& status,
            const std::string& cwd = "/w") {
  // The start token ties the record to this very process: a pid with another token counts as
  // recycled, as the last test here shows.
  const auto start = cs::procinfo::start_token(static_cast<std::uint32_t>(pid)).value_or("");
  // Named after the pid, so a second call for the same child replaces its record. The updatedAt of
  // 2000 is what the recent rows later show as last_ts, and the local pid domain makes the record
  // one of this machine.
  write_file(claude / "sessions" / (std::to_string(pid) + ".json"),
        R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":")" + session + R"(","cwd":")" + cwd +
            R"(","startedAt":1000,"updatedAt":2000,"procStart":")" + start + R"(","kind":"interactive","version":"2.1.0",)"
            R"("pidDomain":")" + cs::procinfo::local_pid_domain() + R"(","name":"outside","status":")" + status +
            "\"}");
}

}  // namespace

// Checks which facts enter the fingerprint: live instances with id, pid and status, the rollouts'
// names, and stamps for the last rollout write and the history. Equal fingerprints mean nothing
// worth a ring has happened.
TEST(InstanceWatch, FingerprintEntries) {
  test::TempDir dir;
  const cs::ClaudeHome claude{dir / "claude"};
  const cx::CodexHome codex{dir / "codex"};
  Sleeper child;
  ASSERT_GT(child.pid, 0);
  record(claude.dir, child.pid, "sess-1", "busy");
  // Linux pids stay below 4,194,304, so no process can have this one and the record is dead
  // whatever else runs on the machine.
  write_file(claude.dir / "sessions" / "4242000.json", R"({"pid":4242000,"sessionId":"dead","status":"idle"})");
  const auto rollout = codex.dir / "sessions/2026/01/02/rollout-2026-01-02T00-00-00-abc.jsonl";
  write_file(rollout, "{}\n");
  write_file(codex.dir / "history.jsonl", "");
  // Fixed at 12 s so that the write stamp can be foretold: 12,000 / 5,000 in whole steps is 2. It
  // has to come after the write, which sets the present time.
  fs::last_write_time(rollout, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(12))));

  const auto fp = watch::fingerprint(claude, codex);
  const watch::Fingerprint want = {
      {"sess-1", child.pid, "busy"},
      {"rollout-2026-01-02T00-00-00-abc", 0, "codex-rollout"},
      {"2", 0, "codex-write"},  // 12,000 ms in 5 s steps
  };
  // Looks for the wanted entries and does not ask for equality, because the history's stamp is not
  // foreseeable.
  for (const auto& e : want) EXPECT_TRUE(fp.contains(e)) << e.text << " " << e.tag;
  // Counted by tag alone, since the text depends on when the file was written.
  EXPECT_EQ(std::count_if(fp.begin(), fp.end(), [](const auto& e) { return e.tag == "codex-history"; }), 1)
      << "an empty history still has a stamp";
  EXPECT_EQ(std::count_if(fp.begin(), fp.end(), [](const auto& e) { return e.text == "dead"; }), 0);

  // A rewrite with the same id, pid and status changes nothing; a status does.
  record(claude.dir, child.pid, "sess-1", "busy");
  // The rewrite gave the file a new modification time; equality here shows that the time of a
  // record's file is not part of the fingerprint.
  EXPECT_EQ(watch::fingerprint(claude, codex), fp);
  record(claude.dir, child.pid, "sess-1", "idle");
  EXPECT_NE(watch::fingerprint(claude, codex), fp);
}

// Starts with neither home in place, then writes a record and changes its status. The first ring
// shows that a late folder is picked up, the second that it is watched from then on.
TEST(InstanceWatch, RingsForARecordInAFolderThatAppearsLater) {
  test::TempDir dir;
  const cs::ClaudeHome claude{dir / "claude"};
  const cx::CodexHome codex{dir / "codex"};
  // Shared, because the watcher is detached and its callback may still run after this function has
  // returned; a plain local would be gone by then.
  auto rings = std::make_shared<std::atomic<int>>(0);
  auto pool = std::make_shared<ombrel_config_common::async::BlockingPool>(1);
  Sleeper child;
  ASSERT_GT(child.pid, 0);

  const bool rang = test::run_async<bool>([&]() -> boost::asio::awaitable<bool> {
    auto started = std::make_shared<std::atomic<bool>>(false);
    // The three times are the sweep, the settle after a change and the smallest gap between rings.
    // The last callback tells that the watcher has started.
    watch::WatchArgs args{claude, codex, pool, [rings] { ++*rings; }, 200ms, 20ms, 300ms,
                          [started] { *started = true; }};
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, watch::run_watch(std::move(args)),
                          boost::asio::detached);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto wait_for = [&](int n) -> boost::asio::awaitable<bool> {
      // At most 500 waits of 10 ms, about 5 s, and it ends as soon as the count is reached.
      for (int i = 0; i < 500 && rings->load() < n; ++i) {
        timer.expires_after(10ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      co_return rings->load() >= n;
    };
    // Waits for the start, so that the folder is truly missing when the watcher first looks.
    for (int i = 0; i < 500 && !*started; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // The registry folder did not exist at the start: the sweep attaches it.
    record(claude.dir, child.pid, "sess-2", "busy");
    // The first ring has to arrive before the next write; otherwise both changes could settle into
    // one ring and the second wait would fail.
    if (!co_await wait_for(1)) co_return false;
    record(claude.dir, child.pid, "sess-2", "idle");
    co_return co_await wait_for(2);
  });
  EXPECT_TRUE(rang) << rings->load() << " rings";
}

// With a sweep too far off to help, the folder events alone show each
// change of the rollout tree: a write to a rollout kept open, a rollout in a
// new folder, and a sessions folder put in the place of another.
TEST(InstanceWatch, TreeChangesRingWithoutASweep) {
  test::TempDir dir;
  const cs::ClaudeHome claude{dir / "claude"};
  const cx::CodexHome codex{dir / "codex"};
  const auto first = codex.dir / "sessions/2026/01/01/rollout-2026-01-01T00-00-00-a.jsonl";
  write_file(first, "{}\n");
  write_file(codex.dir / "history.jsonl", "");
  // An old time, so that the append in a later step moves the write stamp from step 2 to the
  // present. With a fresh time both could fall in the same 5 s step and look unchanged.
  fs::last_write_time(first, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(12))));
  // The watcher holds three inotify instances for the rest of the process;
  // the per-user limit is shared with every other process of the user.
  {
    // Holds all three at once before closing any: opening and closing them one by one would
    // succeed with a single free instance.
    int probes[3];
    int made = 0;
    for (int& fd : probes) made += (fd = ::inotify_init1(IN_CLOEXEC)) >= 0;
    // Given back before the watcher starts, which needs them itself.
    for (int fd : probes)
      if (fd >= 0) ::close(fd);
    if (made < 3) GTEST_SKIP() << "no inotify instance left for this user (fs.inotify.max_user_instances)";
  }
  auto rings = std::make_shared<std::atomic<int>>(0);
  auto pool = std::make_shared<ombrel_config_common::async::BlockingPool>(1);

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // Stays open over the remaining steps, so the append has to be noticed from the write itself,
  // without the event that a close would bring. It is closed after the run.
  int held = -1;
  const Step steps[] = {
      // Put in place at once: one event, after which the watcher is quiet.
      {"a rollout renamed in",
       [&] {
         write_file(dir / "rollout-0.jsonl", "{}\n");
         // Takes the old time of `first`, so the write stamp stays at 2. This ring must come from
         // the new name, and the stamp is left for the next step to move.
         fs::last_write_time(dir / "rollout-0.jsonl", fs::last_write_time(first));
         fs::rename(dir / "rollout-0.jsonl", first.parent_path() / "rollout-0.jsonl");
       }},
      {"a write to a rollout kept open",
       [&] {
         held = ::open(first.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         // A failed ASSERT leaves only this lambda. The test is marked as failed, and the loop
         // below goes on to wait for a ring.
         ASSERT_GE(held, 0);
         ASSERT_EQ(::write(held, "{}\n", 3), 3);
       }},
      {"a rollout in a new folder", [&] { write_file(codex.dir / "sessions/2026/01/02/rollout-b.jsonl", "{}\n"); }},
      {"another sessions folder",
       [&] {
         // An inotify watch follows the folder itself and not its path, so after the rename the
         // old watches point at old-sessions. The new tree rings only if the watcher attaches to
         // the path anew.
         fs::rename(codex.dir / "sessions", codex.dir / "old-sessions");
         write_file(codex.dir / "sessions/2026/01/03/rollout-c.jsonl", "{}\n");
       }},
  };
  int rang = 0;
  test::run_async<bool>([&]() -> boost::asio::awaitable<bool> {
    auto started = std::make_shared<std::atomic<bool>>(false);
    // With an hour between sweeps, a ring within the test has to come from folder events.
    watch::WatchArgs args{claude, codex, pool, [rings] { ++*rings; }, 3600s, 20ms, 50ms,
                          [started] { *started = true; }};
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, watch::run_watch(std::move(args)),
                          boost::asio::detached);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 1000 && !*started; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    for (const auto& step : steps) {
      // Read before the change, so that a ring coming while `change` still runs is counted.
      const int before = rings->load();
      step.change();
      for (int i = 0; i < 1000 && rings->load() == before; ++i) {
        timer.expires_after(10ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      // Ends the run at the first silent step, since the later steps build on the state the
      // earlier ones leave.
      if (rings->load() == before) {
        ADD_FAILURE() << "no ring for " << step.what;
        co_return false;
      }
      ++rang;
    }
    co_return true;
  });
  if (held >= 0) ::close(held);
  // One for each step; a smaller number tells how far the run came.
  EXPECT_EQ(rang, 4);
}

namespace {

using Clock = std::chrono::steady_clock;

// The time of every ring.
using Rings = test::Moments;

// Polls `done` every 10 ms until it holds or `limit` passes.
boost::asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit) {
  // The timer lives in the coroutine's frame, as do the parameters, which are taken by value so
  // that they last through each suspension.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // `done` is asked before the limit, so a condition that already holds succeeds even with a limit
  // of zero, and one that comes true during the last wait still counts.
  for (const auto end = Clock::now() + limit; !done();) {
    if (Clock::now() >= end) co_return false;
    timer.expires_after(10ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// Suspends only this coroutine; the watcher on the same executor keeps running meanwhile, which is
// what makes a pause useful for showing that no ring comes.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Starts the watcher (no sweep within the test) and waits for its first
// fingerprint.
boost::asio::awaitable<bool> start_watch(const cs::ClaudeHome& claude, const cx::CodexHome& codex,
                                         std::chrono::milliseconds settle, std::chrono::milliseconds gap,
                                         std::shared_ptr<Rings> rings) {
  // Owned by both the callback and the condition polled below, because the detached watcher can
  // outlast this call.
  auto started = std::make_shared<std::atomic<bool>>(false);
  watch::WatchArgs args{claude,
                        codex,
                        std::make_shared<ombrel_config_common::async::BlockingPool>(1),
                        [rings] { rings->record(); },
                        3600s,
                        settle,
                        gap,
                        [started] { *started = true; }};
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, watch::run_watch(std::move(args)),
                        boost::asio::detached);
  // False when the watcher has not reported its start within 10 s; the callers give up then, as
  // changes made earlier would prove nothing.
  co_return co_await until([started] { return started->load(); }, 10000ms);
}

}  // namespace

// With the settle of 150 ms and the gap of 1 s: a burst of changes rings
// once, and a change soon after a ring waits for the gap.
TEST(InstanceWatch, ABurstRingsOnceAndRingsKeepASecondApart) {
  test::TempDir dir;
  const cs::ClaudeHome claude{dir / "claude"};
  const cx::CodexHome codex{dir / "codex"};
  // Made beforehand so that the watcher can attach to it at its start: no later sweep will come to
  // find it.
  fs::create_directories(claude.dir / "sessions");
  Sleeper child;
  ASSERT_GT(child.pid, 0);
  // Each record is put in place whole, as Claude Code does.
  auto put = [&](const std::string& status) {
    // Written to a stage folder in the same temporary directory and then renamed, so the watcher
    // meets one event and never a half-written record.
    record(dir / "stage", child.pid, "sess-t", status);
    const auto name = std::to_string(child.pid) + ".json";
    fs::rename(dir / "stage" / "sessions" / name, claude.dir / "sessions" / name);
  };
  auto rings = std::make_shared<Rings>();
  std::size_t after_burst = 0;
  const bool ok = test::run_async<bool>([&]() -> boost::asio::awaitable<bool> {
    if (!co_await start_watch(claude, codex, 150ms, 1000ms, rings)) co_return false;
    // The record appears (the first sweep runs at once, so the burst
    // comes after its ring and a gap).
    put("idle");
    if (!co_await until([&] { return rings->count() >= 1; }, 10000ms)) co_return false;
    // Longer than the gap of 1,000 ms, so the burst is not held back by the first ring.
    co_await pause(1200ms);
    // Ten changes at once: the records are written beforehand and only
    // put in place here, so a loaded machine cannot stretch the burst past
    // the settle.
    const auto name = std::to_string(child.pid) + ".json";
    // Statuses alternate from "idle" at 0 to "busy" at 9. The last one must differ from the "idle"
    // already in place, or the fingerprint after the burst would equal the one before it and there
    // would be nothing to ring for.
    for (int i = 0; i < 10; ++i) record(dir / ("burst" + std::to_string(i)), child.pid, "sess-t", i % 2 ? "busy" : "idle");
    for (int i = 0; i < 10; ++i)
      fs::rename(dir / ("burst" + std::to_string(i)) / "sessions" / name, claude.dir / "sessions" / name);
    if (!co_await until([&] { return rings->count() >= 2; }, 10000ms)) co_return false;
    // Past the gap and another settle, nothing more came of them.
    co_await pause(1500ms);
    // Takes off the ring for the record's first appearance, leaving those of the burst.
    after_burst = rings->count() - 1;
    // Two changes 300 ms apart, the second after the first one's ring.
    const std::size_t base = rings->count();
    const auto first = Clock::now();
    put("waiting");
    if (!co_await until([&] { return rings->count() >= base + 1; }, 10000ms)) co_return false;
    // Tops the wait up to 300 ms after the first change. The ring has usually taken part of that
    // already, with its settle of 150 ms, and only the rest is slept.
    if (const auto since = Clock::now() - first; since < 300ms)
      co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(300ms - since));
    // Falls well inside the gap that follows the ring for "waiting", so its own ring has to be put
    // off until the gap is over.
    put("idle");
    co_return co_await until([&] { return rings->count() >= base + 2; }, 10000ms);
  });
  ASSERT_TRUE(ok) << rings->count() << " rings";
  EXPECT_EQ(after_burst, 1u);
  // One for the record, one for the burst and two for the last pair. nth() counts from 0, so the
  // pair is 2 and 3.
  ASSERT_EQ(rings->count(), 4u);
  // The gap is 1,000 ms; 10 ms are allowed for the difference between the watcher's timer and the
  // moment the ring is recorded.
  EXPECT_GE(rings->nth(3) - rings->nth(2), 990ms);
}

// inotifywait on the same folders as the reference: each change it reports
// in the registry, the Codex history or the rollout tree rings the bell,
// with no sweep to help.
TEST(InstanceWatch, WhatInotifywaitReportsRings) {
  // The shell's `command -v` tells whether the tool is there; without it there is no reference to
  // compare with, and the test is skipped.
  if (::system("command -v inotifywait >/dev/null 2>&1") != 0) GTEST_SKIP() << "inotifywait is not installed";
  test::TempDir dir;
  const cs::ClaudeHome claude{dir / "claude"};
  const cx::CodexHome codex{dir / "codex"};
  fs::create_directories(claude.dir / "sessions");
  write_file(codex.dir / "sessions/2026/01/01/rollout-2026-01-01T00-00-00-a.jsonl", "{}\n");
  write_file(codex.dir / "history.jsonl", "");
  Sleeper child;
  ASSERT_GT(child.pid, 0);

  // The reported paths and the tool's own messages go to separate files, so the start message is
  // not mixed with the changes.
  const fs::path seen = dir / "inotifywait.out", told = dir / "inotifywait.err";
  pid_t ref = -1;
  {
    // The format prints the folder and the name joined, one full path per line, which is the form
    // the steps search for.
    std::vector<std::string> a{"inotifywait", "-m",  "-r", "--format", "%w%f", "-o", seen.string(), claude.dir.string(),
                               codex.dir.string()};
    // These pointers lead into the strings of `a`, which must stay unchanged until the spawn is
    // done. The null at the end closes the list.
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, told.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::posix_spawnp(&ref, "inotifywait", &fa, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&fa);
  }
  // The tool runs until it is stopped, so this guard ends and reaps it on every way out of the
  // test, a failed ASSERT included.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{ref};

  // Shared by the first and the last step: the record is created and later removed under the same
  // path.
  const fs::path record_path = claude.dir / "sessions" / (std::to_string(child.pid) + ".json");
  struct Step {
    const char* what;
    fs::path path;
    std::function<void()> change;
  };
  // The order counts, since the removal needs the record of the first step. Each step names the
  // path the reference must report, so an unrelated line does not pass for it.
  const Step steps[] = {
      {"a record created", record_path, [&] { record(claude.dir, child.pid, "sess-i", "idle"); }},
      {"the Codex history written", codex.dir / "history.jsonl",
       [&] { std::ofstream(codex.dir / "history.jsonl", std::ios::app) << "{\"session_id\":\"x\",\"ts\":1}\n"; }},
      {"a rollout moved in", codex.dir / "sessions/2026/01/01/rollout-b.jsonl",
       [&] {
         write_file(dir / "rollout-b.jsonl", "{}\n");
         fs::rename(dir / "rollout-b.jsonl", codex.dir / "sessions/2026/01/01/rollout-b.jsonl");
       }},
      {"a record removed", record_path, [&] { fs::remove(record_path); }},
  };
  auto rings = std::make_shared<Rings>();
  std::vector<std::string> missed;
  test::run_async<bool>([&]() -> boost::asio::awaitable<bool> {
    // Setting up recursive watches takes time, and a change made before they stand would go
    // unreported; hence the wait for the tool's message.
    if (!co_await until([&] { return test::read_file(told).find("Watches established") != std::string::npos; },
                        10000ms)) {
      ADD_FAILURE() << "inotifywait did not start: " << test::read_file(told);
      co_return false;
    }
    if (!co_await start_watch(claude, codex, 20ms, 50ms, rings)) co_return false;
    for (const auto& step : steps) {
      const std::size_t before = rings->count();
      // The size of the output in bytes, used as the place to search from. Without it the last
      // step would find record_path in the lines the first step left.
      const std::size_t lines = test::read_file(seen).size();
      step.change();
      const bool reported = co_await until(
          [&] { return test::read_file(seen).find(step.path.string() + "\n", lines) != std::string::npos; }, 10000ms);
      if (!reported) {
        ADD_FAILURE() << "inotifywait reported nothing for " << step.what;
        // Without a report from the reference there is no claim to hold the watcher to, so this
        // step's ring is not judged.
        continue;
      }
      // Collected and not failed at once, so one run names every change the watcher missed.
      if (!co_await until([&] { return rings->count() > before; }, 10000ms)) missed.push_back(step.what);
    }
    co_return true;
  });
  EXPECT_TRUE(missed.empty()) << ::testing::PrintToString(missed) << "\n" << test::read_file(seen);
}

// Pins down two text rules at their edges: which titles have content worth showing, and which kind
// of machine a folder belongs to.
TEST(ListScans, SaysSomethingAndMachine) {
  // Letters and digits count in any script, here also é and a Chinese character. Spaces and
  // punctuation do not, including the dash and the middle dot outside ASCII, nor do FF and FE,
  // which no valid UTF-8 contains.
  const std::pair<const char*, bool> titles[] = {
      {"", false}, {" ,.-!? ", false}, {"\xE2\x80\x94 \xC2\xB7", false}, {"a", true}, {"  7 ", true},
      {"\xC3\xA9t\xC3\xA9", true}, {"\xE6\x97\xA5", true}, {"\xFF\xFE", false}};
  for (const auto& [t, says] : titles) EXPECT_EQ(scans::says_something(t), says) << t;
  // A leading slash decides for "wsl" and a letter with a colon for "win". "c:" is enough without
  // a backslash, while "C" and a relative path stay unknown.
  const std::pair<const char*, const char*> folders[] = {
      {"/home/x", "wsl"}, {"C:\\x", "win"}, {"c:", "win"}, {"C", "unknown"}, {"", "unknown"}, {"x/y", "unknown"}};
  for (const auto& [f, m] : folders) EXPECT_EQ(scans::machine_of(f), m) << f;
}

// Joins three sources into one list: the history, this runner's own sessions and the live
// instances. The expected order is newest first, with ties settled by id.
TEST(ListScans, RecentRowsOwnedOutsideAndOrdered) {
  test::TempDir dir;
  const cs::ClaudeHome claude{dir / "claude"};
  const cx::CodexHome codex{dir / "codex"};
  const std::string work = (dir / "work").string();
  fs::create_directories(work);
  // Both prompts have the timestamp 3000, and the owned one is written first, so the order held-1,
  // owned-1 can only come from the ids.
  write_file(claude.dir / "history.jsonl",
        R"({"display":"owned prompt","timestamp":3000,"project":")" + work + R"(","sessionId":"owned-1"})" "\n" +
            R"({"display":"held prompt","timestamp":3000,"project":")" + work + R"(","sessionId":"held-1"})" "\n");
  Sleeper holder, stranger;
  // In capitals on purpose: the row is still expected to read as Waiting.
  record(claude.dir, holder.pid, "held-1", "IDLE", work);
  record(claude.dir, stranger.pid, "loose-1", "busy", work);
  const auto own_id = *ombrel_config_common::Uuid::parse("00000000-0000-4000-8000-000000000001");
  // The match to the history goes through "owned-1"; the row then carries own_id as the live
  // session.
  const std::vector<scans::OwnSessionRef> own = {{work, own_id, false, "owned-1"}};
  ombrel_runner::codex_live::CodexLive live;

  // A limit of zero gives no rows, unlike the missing limit below, which gives them all.
  EXPECT_TRUE(scans::recent_scan(0, claude, codex, own, {dir.path()}, live).empty());

  const auto rows = scans::recent_scan(std::nullopt, claude, codex, own, {dir.path()}, live);
  ASSERT_EQ(rows.size(), 3u);
  // Equal last_ts: by id.
  EXPECT_EQ(rows[0].session_id, "held-1");
  EXPECT_EQ(rows[1].session_id, "owned-1");
  EXPECT_TRUE(rows[1].owned);
  EXPECT_EQ(rows[1].live_session_id, own_id);
  EXPECT_FALSE(rows[1].external);
  EXPECT_TRUE(rows[1].dir_exists);
  EXPECT_TRUE(rows[1].under_root);
  // An ASSERT, since the next check reads through the optional.
  ASSERT_TRUE(rows[0].external);
  EXPECT_EQ(rows[0].external->pid, static_cast<std::uint32_t>(holder.pid));
  EXPECT_EQ(rows[0].state, ombrel_proto::SessionActivity::Waiting);
  EXPECT_EQ(rows[0].last_prompt, "held prompt");
  // The instance outside the history: its own row.
  EXPECT_EQ(rows[2].session_id, "loose-1");
  // No prompt in the history, hence the count of 0; the time is the record's updatedAt of 2000,
  // which puts the row behind the two at 3000.
  EXPECT_EQ(rows[2].count, 0u);
  EXPECT_EQ(rows[2].last_ts, 2000);
  EXPECT_EQ(rows[2].state, ombrel_proto::SessionActivity::Working);
  EXPECT_FALSE(rows[2].transcript_exists);
}

// Records from another pid domain must stay out of the live list, yet still tell whether their
// conversation is running. That takes a live pid together with the matching start token.
TEST(ListScans, ForeignRecordsOfAConversation) {
  test::TempDir dir;
  const cs::ClaudeHome claude{dir / "claude"};
  Sleeper alive;
  ASSERT_GT(alive.pid, 0);
  const auto start = cs::procinfo::start_token(static_cast<std::uint32_t>(alive.pid)).value_or("");
  // Differs from record() in the pid domain, which names another machine, and in taking the token
  // from the caller, so a record can be made that does not fit its process.
  auto foreign = [&](const std::string& file, std::uint32_t pid, const std::string& session, const std::string& token) {
    write_file(claude.dir / "sessions" / file,
          R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":")" + session + R"(","procStart":")" + token +
              R"(","pidDomain":"linux:another-machine:pid:[1]","status":"idle"})");
  };
  struct Case {
    const char* name;
    std::string conversation;
    bool alive;
  };
  // The first record of "conv" is dead, the second live; "other" is live but
  // another conversation; "recycled" names a live pid under another start.
  foreign("1.json", 4'000'000, "conv", "1");
  // The same conversation as the dead record before it: a search that stopped at the first match
  // would call "conv" dead.
  foreign("2.json", static_cast<std::uint32_t>(alive.pid), "conv", start);
  foreign("3.json", static_cast<std::uint32_t>(alive.pid), "other", start);
  // One more digit makes a token that cannot equal the process's own, as if the pid had passed to
  // another process.
  foreign("4.json", static_cast<std::uint32_t>(alive.pid), "recycled", start + "9");
  const Case cases[] = {{"dead then live", "conv", true},
                        {"recycled pid", "recycled", false},
                        {"no record", "none", false}};
  for (const auto& c : cases) {
    const auto lists = scans::claude_instance_lists(claude, c.conversation);
    EXPECT_EQ(lists.foreign_alive, c.alive) << c.name;
    // The list holds all four records whichever conversation is asked about; only foreign_alive
    // depends on it.
    EXPECT_EQ(lists.foreign.size(), 4u) << c.name;
    EXPECT_TRUE(lists.live.empty()) << c.name;
  }
}
