// The automatic restart's costs: the ladder alone; a pass over 500 sessions
// that cheap rungs hold (the files are not to be opened: open(2) is counted
// here); and one older-plugin marks run over 100 sessions, beside the
// judging job it hands to the pool.
#include <benchmark/benchmark.h>

#include <sys/syscall.h>

// Measures the restart decision alone, a pass over many sessions, and the marks run beside its
// judging job. The sessions are handles filled in by Runner, with no processes started for them.
// Each coroutine is driven to its end by run() on the Runner's own context, on the benchmark's
// thread. The program's own open and open64 take the place of the C library's and add to one
// shared counter, which the pass benchmark reads before and after its loop.
constexpr int kAtFdCwd = -100;  // AT_FDCWD
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runner/auto_restart/task.hpp"
#include "runner/plugins/plugins.hpp"

namespace {
// Atomic because pool threads may open files too; relaxed order is enough, since only the total
// matters.
std::atomic<std::uint64_t> g_opens{0};
}

// Counts every open(2) made through the C library's entry points.
extern "C" int open(const char* path, int flags, ...) {
  g_opens.fetch_add(1, std::memory_order_relaxed);
  va_list ap;
  va_start(ap, flags);
  const int mode = va_arg(ap, int);
  va_end(ap);
  // Goes straight to the system call, since calling open here would call this function again. A
  // failure still gives -1 with errno set, as callers of open expect.
  return static_cast<int>(::syscall(SYS_openat, kAtFdCwd, path, flags, mode));
}
// Code built for 64-bit file offsets calls this name instead, and its opens would otherwise go
// uncounted.
extern "C" int open64(const char* path, int flags, ...) {
  g_opens.fetch_add(1, std::memory_order_relaxed);
  va_list ap;
  va_start(ap, flags);
  const int mode = va_arg(ap, int);
  va_end(ap);
  return static_cast<int>(::syscall(SYS_openat, kAtFdCwd, path, flags, mode));
}

namespace {

namespace ar = ombrel_runner::auto_restart;
namespace fs = std::filesystem;
namespace session = ombrel_runner::session;
using std::chrono::seconds;

void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  // A context that ran out of work stays stopped, and without the restart the second and later
  // calls would return at once without running the task.
  io.restart();
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
}

fs::path temp_root() {
  std::random_device rd;
  // The random suffix keeps roots apart: a benchmark makes one for its plugins, and its Runner
  // makes another for itself.
  auto p = fs::temp_directory_path() / ("ombrel-bench-auto-restart-" + std::to_string(rd()));
  fs::create_directories(p / "updater");
  return p;
}

struct Runner {
  // Declared first and so destroyed last, after the state and the ends, which may still refer to
  // its executor through the doorbell.
  boost::asio::io_context io;
  fs::path root = temp_root();
  ombrel_runner::state::RunnerState state;
  std::vector<session::TaskEnds> ends;
  ~Runner() {
    std::error_code ec;
    // The error code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
  explicit Runner(std::shared_ptr<ombrel_runner::plugins::Plugins> plugins, int sessions, bool older) {
    state.sessions = ombrel_runner::session::new_sessions();
    state.changes = ombrel_runner::session::new_changes();
    state.claude_home = root / "claude";
    state.plugins = std::move(plugins);
    state.session_types =
        std::make_shared<ombrel_runner::state::SwapCell<std::vector<ombrel_runner::config::SessionTypeDef>>>(
            std::vector<ombrel_runner::config::SessionTypeDef>{{.id = "claude", .program = "claude"}});
    auto bell = std::make_shared<ombrel_runner::Doorbell>(io.get_executor());
    for (int i = 0; i < sessions; ++i) {
      auto [h, e] = session::new_handle(session::SessionId::v4(), bell, session::Activity::Waiting);
      ends.push_back(std::move(e));
      session::set_waiting(*h.cells, true);
      {
        std::lock_guard lock(h.cells->restart_mutex);
        // Waiting times are spread by index: with 500 sessions they run from 900 to 1,399 seconds.
        h.cells->restart.waiting_since = session::MonoClock::now() - seconds(900 + i);
        // Half of them had input lately, the other half are not marked.
        h.cells->restart.last_input = session::MonoClock::now() - seconds(i % 2 ? 10 : 900);
      }
      // Reads as (older || i % 2) ? 1 : 0. Without older, session 0 is unmarked and had its input
      // 900 s ago, while session 1 is marked but had input 10 s ago, so none is both marked and
      // long without input. With older, every session is marked.
      h.older_plugins = older || i % 2 ? 1 : 0;
      h.session_type = "claude";
      h.launch.args = {"--plugin-dir", "/p/linker/slot-" + std::to_string(i)};
      h.conversation = "conv-" + std::to_string(i);
      h.pid = 1000 + i;
      h.process_start_token = std::pair<std::string, std::uint32_t>{"stamp", 1000 + i};
      state.sessions->map.emplace(h.session_id, std::move(h));
    }
  }
};

std::shared_ptr<ombrel_runner::plugins::Plugins> updater_on(const fs::path& root) {
  return std::make_shared<ombrel_runner::plugins::Plugins>(
      root / "plugins", std::make_shared<ombrel_runner::plugins::SwitchCell>(
                            ombrel_runner::plugins::Switches{{"updater", true}}));
}

void BM_decide(benchmark::State& st) {
  ar::RestartFacts f;
  f.updater_on = true;
  f.older_plugins = 1;
  f.conversation = "conv";
  f.waiting = true;
  f.waited = seconds(400);
  f.no_input = seconds(400);
  f.proc_stamp = "stamp";
  f.claude_record = ar::ClaudeRecord{"conv", "stamp", true, false};
  f.note = ar::Note{"conv", {"a"}, seconds(10), 5, false};
  f.first_note_n = 4;
  for (auto _ : st) {
    // Makes the compiler treat the facts as changed each time, so it cannot work the decision out
    // once and reuse it.
    benchmark::DoNotOptimize(f);
    auto v = ar::decide(f);
    benchmark::DoNotOptimize(v);
  }
  // Fixed text that nothing compares with v; whoever changes the facts above must check that it
  // still holds.
  st.SetLabel("every rung, ends in Taken([\"a\"])");
}
BENCHMARK(BM_decide);

void BM_pass_500_cheap(benchmark::State& st) {
  const auto root = temp_root();
  Runner r(updater_on(root), 500, false);
  ar::TaskRoad road;
  ar::Seen seen;
  // Taken after the setup, so files opened while building the Runner are not charged to the
  // passes.
  const auto before = g_opens.load();
  std::uint64_t passes = 0;
  for (auto _ : st) {
    run(r.io, ar::pass(r.state, seen, road));
    ++passes;
  }
  st.counters["opens_per_pass"] = double(g_opens.load() - before) / double(passes);
  st.counters["announced"] = seen.pending ? 1 : 0;
  // The counter sees the reads that a passing session would make.
  const auto probe = g_opens.load();
  // A count of zero here would mean that the counter misses such reads, and then a zero in
  // opens_per_pass would prove nothing.
  benchmark::DoNotOptimize(ar::record_of(root, 1));
  st.counters["opens_of_one_read"] = double(g_opens.load() - probe);
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_pass_500_cheap)->Unit(benchmark::kMicrosecond);

void BM_marks_100(benchmark::State& st) {
  const auto root = temp_root();
  auto plugins = std::make_shared<ombrel_runner::plugins::Plugins>(
      root / "plugins", nullptr, [](const std::vector<ombrel_runner::plugins::SessionLaunch>& l) {
        return std::vector<bool>(l.size(), false);
      });
  Runner r(plugins, 100, true);
  // The judging job runs on this pool; the Runner's constructor does not set one.
  r.state.pool = std::make_shared<ombrel_config_common::async::BlockingPool>(2);
  bool flip = false;
  for (auto _ : st) {
    // Every run changes every mark, so each one also writes and tells.
    for (auto& [id, h] : r.state.sessions->map) h.older_plugins = flip ? 1 : 0;
    flip = !flip;
    run(r.io, r.state.mark_older_plugin_sets());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_marks_100)->Unit(benchmark::kMicrosecond);

// The judging job alone, handed to the same pool: what the marks run adds
// to it is the difference.
void BM_older_sets_job_100(benchmark::State& st) {
  const auto root = temp_root();
  auto plugins = std::make_shared<ombrel_runner::plugins::Plugins>(
      root / "plugins", nullptr, [](const std::vector<ombrel_runner::plugins::SessionLaunch>& l) {
        return std::vector<bool>(l.size(), false);
      });
  // Only its io context is used here; the sessions it fills in play no part in the job.
  Runner r(plugins, 100, true);
  auto pool = std::make_shared<ombrel_config_common::async::BlockingPool>(2);
  // Empty launches are enough, as the judge above looks only at how many there are.
  std::vector<ombrel_runner::plugins::SessionLaunch> launches(100);
  for (auto _ : st) {
    run(r.io, [](auto pool, auto plugins, auto launches) -> boost::asio::awaitable<void> {
      // The job owns its copies, so it stays valid on a pool thread. Each iteration copies the 100
      // launches twice, into the coroutine's parameter and into the job, and both copies are
      // timed.
      auto job = [plugins, launches] { return plugins->older_sets(launches); };
      auto flags = co_await pool->run(std::move(job));
      benchmark::DoNotOptimize(flags);
    }(pool, plugins, launches));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_older_sets_job_100)->Unit(benchmark::kMicrosecond);

}  // namespace
