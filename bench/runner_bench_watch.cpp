// The instance watcher, the list scan and the flag probe, each beside its
// reference:
//   - from an instance record's creation to the ring (the settle is 150 ms);
//   - the watcher's CPU time while nothing changes over 10,000 rollouts,
//     beside a 2 s `stat` sweep of the same tree for as long (both from
//     getrusage; OMBREL_BENCH_IDLE_S seconds, 60 by default);
//   - `fingerprint` of 10,000 rollouts beside `find sessions -name
//     'rollout-*.jsonl' -printf '%s %T@\n'`;
//   - a warm `recent_scan` of 50 Claude and 50 Codex conversations;
//   - a cached and a cold `program_says`, beside `timeout 10 prog --help`.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "claude_state/procinfo.hpp"
#include "runner/monitor/instance_watch.hpp"
#include "runner/monitor/list_scans.hpp"
#include "runner/pty/flag_probe.hpp"
#include "runner_bench_support.hpp"

extern char** environ;

namespace ombrel_runner::bench {
namespace {

namespace cs = ombrel_claude_state;
namespace cx = ombrel_codex_state;
using namespace std::chrono_literals;

fs::path bench_dir() {
  static const fs::path dir = scratch_dir("watch");
  return dir;
}

std::string id_of(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0199abcd-0000-4000-8000-%012d", i);
  return buf;
}

struct Homes {
  cs::ClaudeHome claude;
  cx::CodexHome codex;
};

// `rollouts` rollouts, 100 a day, and 50 + 50 conversations in the
// histories, in a folder of their own.
Homes make_homes(const std::string& name, int rollouts) {
  Homes made{cs::ClaudeHome{bench_dir() / name / "claude"}, cx::CodexHome{bench_dir() / name / "codex"}};
  fs::create_directories(made.claude.dir / "sessions");
  fs::create_directories(made.codex.dir);
  for (int i = 0; i < rollouts; ++i) {
    char day[16];
    std::snprintf(day, sizeof day, "2026/%02d/%02d", 1 + i / 3100, 1 + (i / 100) % 31);
    const auto dir = made.codex.dir / "sessions" / day;
    fs::create_directories(dir);
    std::ofstream(dir / ("rollout-2026-01-01T00-00-00-" + id_of(i) + ".jsonl"))
        << R"({"type":"session_meta","payload":{"id":")" << id_of(i) << R"(","session_id":")" << id_of(i)
        << R"(","cwd":"/w","timestamp":"2026-01-01T00:00:00.000Z"}})" << "\n";
  }
  std::ofstream claude_history(made.claude.dir / "history.jsonl");
  std::ofstream codex_history(made.codex.dir / "history.jsonl");
  std::ofstream codex_index(made.codex.dir / "session_index.jsonl");
  for (int i = 0; i < 50; ++i) {
    claude_history << R"({"display":"prompt )" << i << R"(","timestamp":)" << 1797169198179LL + i
                   << R"(,"project":"/w","sessionId":")" << id_of(20000 + i) << "\"}\n";
    codex_history << R"({"session_id":")" << id_of(i) << R"(","ts":)" << 1797169198 + i << R"(,"text":"prompt )" << i
                  << "\"}\n";
    codex_index << R"({"id":")" << id_of(i) << R"(","thread_name":"thread )" << i
                << R"(","updated_at":"2026-01-01T00:00:00Z"})" << "\n";
  }
  return made;
}

// The watcher's and the fingerprint's tree: 10,000 rollouts.
const Homes& homes() {
  static const Homes h = make_homes("large", 10000);
  return h;
}

// The recent list's: 50 Claude and 50 Codex conversations.
const Homes& recent_homes() {
  static const Homes h = make_homes("recent", 50);
  return h;
}

// A watcher over the homes for the rest of the run, counting its rings.
struct Watcher {
  std::mutex mu;
  std::condition_variable cv;
  int rings = 0;
  bool started = false;
  std::shared_ptr<ombrel_config_common::async::BlockingPool> pool =
      std::make_shared<ombrel_config_common::async::BlockingPool>(1);

  static Watcher& get() {
    static auto* w = [] {
      auto* made = new Watcher;  // never destroyed: the task runs to the end
      instance_watch::WatchArgs args{homes().claude,
                                     homes().codex,
                                     made->pool,
                                     [made] {
                                       std::lock_guard lock(made->mu);
                                       ++made->rings;
                                       made->cv.notify_all();
                                     },
                                     2000ms,
                                     150ms,
                                     1000ms,
                                     [made] {
                                       std::lock_guard lock(made->mu);
                                       made->started = true;
                                       made->cv.notify_all();
                                     }};
      boost::asio::co_spawn(io(), instance_watch::run_watch(std::move(args)), boost::asio::detached);
      std::unique_lock lock(made->mu);
      made->cv.wait(lock, [made] { return made->started; });
      return made;
    }();
    return *w;
  }
};

// A child whose instance record is live while it runs.
struct Sleeper {
  pid_t pid = -1;
  Sleeper() {
    std::string a0 = "sleep", a1 = "600";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~Sleeper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void write_record(pid_t pid, int n) {
  const auto start = cs::procinfo::start_token(static_cast<std::uint32_t>(pid)).value_or("");
  const auto path = homes().claude.dir / "sessions" / (std::to_string(pid) + ".json");
  std::ofstream(path.string() + ".tmp")
      << R"({"pid":)" << pid << R"(,"sessionId":"bench-)" << n << R"(","cwd":"/w","startedAt":1000,"updatedAt":2000,"procStart":")"
      << start << R"(","kind":"interactive","version":"2.1.0","pidDomain":")" << cs::procinfo::local_pid_domain()
      << R"(","status":"idle"})";
  fs::rename(path.string() + ".tmp", path);
}

// Each iteration writes a new record and waits for the ring; the watcher's
// 1 s gap between rings is waited out first and not timed.
void BM_RecordToRing(benchmark::State& state) {
  auto& w = Watcher::get();
  Sleeper child;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(1100ms);
    int before;
    {
      std::lock_guard lock(w.mu);
      before = w.rings;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    write_record(child.pid, ++n);
    std::unique_lock lock(w.mu);
    if (!w.cv.wait_for(lock, 10s, [&] { return w.rings > before; })) {
      state.SkipWithError("no ring within 10 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::filesystem::remove(homes().claude.dir / "sessions" / (std::to_string(child.pid) + ".json"));
}
BENCHMARK(BM_RecordToRing)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int idle_seconds() {
  const char* v = std::getenv("OMBREL_BENCH_IDLE_S");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 60;
}

double cpu_seconds_of(const std::function<void()>& body) {
  const double before = cpu_seconds_self();
  body();
  return cpu_seconds_self() - before;
}

// The whole process's CPU time while the watcher idles (nothing else of
// this program runs meanwhile), beside what a stat of every file every 2 s
// costs over the same span.
void BM_WatcherIdleCpu(benchmark::State& state) {
  Watcher::get();
  // The first sweep after the start walks the tree once more (its folders
  // were watched only after the first walk); idling begins after it.
  std::this_thread::sleep_for(2500ms);
  const int seconds = idle_seconds();
  double watcher = 0, sweep = 0;
  for (auto _ : state) {
    watcher = cpu_seconds_of([&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
    sweep = cpu_seconds_of([&] {
      for (int i = 0; i < seconds / 2; ++i) {
        for (const auto& e : fs::recursive_directory_iterator(homes().codex.dir / "sessions")) {
          struct stat st {};
          ::stat(e.path().c_str(), &st);
        }
      }
    });
  }
  state.counters["watcher_cpu_ms"] = watcher * 1000;
  state.counters["stat_sweep_cpu_ms"] = sweep * 1000;
  state.counters["ratio"] = sweep > 0 ? watcher / sweep : 0;
}
BENCHMARK(BM_WatcherIdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_Fingerprint10kRollouts(benchmark::State& state) {
  const auto& h = homes();
  for (auto _ : state) benchmark::DoNotOptimize(instance_watch::fingerprint(h.claude, h.codex));
}
BENCHMARK(BM_Fingerprint10kRollouts)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindRollouts10k(benchmark::State& state) {
  const auto cmd = "cd '" + homes().codex.dir.string() +
                   "' && find sessions -name 'rollout-*.jsonl' -printf '%s %T@\\n' >/dev/null";
  for (auto _ : state) state.SetIterationTime(time_command(cmd));
}
BENCHMARK(BM_FindRollouts10k)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RecentScanWarm50And50(benchmark::State& state) {
  const auto& h = recent_homes();
  codex_live::CodexLive live;
  const std::vector<fs::path> roots = {bench_dir()};
  const auto first = list_scans::recent_scan(std::nullopt, h.claude, h.codex, {}, roots, live);
  if (first.size() != 100) {
    std::size_t claude = 0;
    for (const auto& row : first) claude += row.session_type == "claude";
    state.SkipWithError(("the scan listed " + std::to_string(claude) + " + " + std::to_string(first.size() - claude) +
                         " conversations, not 50 + 50")
                            .c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(list_scans::recent_scan(std::nullopt, h.claude, h.codex, {}, roots, live));
}
BENCHMARK(BM_RecentScanWarm50And50)->UseRealTime()->Unit(benchmark::kMillisecond);

// A program that prints a help text, copied under many names: the probe
// caches by program file, so each cold call asks a file not asked before.
fs::path probe_program(int n) {
  const auto dir = bench_dir() / "probe";
  const auto path = dir / ("agent-" + std::to_string(n));
  if (!fs::exists(path)) {
    fs::create_directories(dir);
    std::ofstream(path) << "#!/bin/sh\necho 'Usage: agent [--no-daemon] [--model <m>]'\necho 'a note' >&2\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  return path;
}

void BM_ProgramSaysCached(benchmark::State& state) {
  const auto program = probe_program(0).string();
  if (!flag_probe::program_says(program, "--help")) {
    state.SkipWithError("the probe got nothing");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(flag_probe::program_says(program, "--help"));
}
BENCHMARK(BM_ProgramSaysCached)->Unit(benchmark::kMicrosecond);

void BM_ProgramSaysCold(benchmark::State& state) {
  int n = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const auto program = probe_program(n++).string();
    state.ResumeTiming();
    benchmark::DoNotOptimize(flag_probe::program_says(program, "--help"));
  }
}
BENCHMARK(BM_ProgramSaysCold)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TimeoutHelpCold(benchmark::State& state) {
  int n = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    const auto cmd = "timeout 10 '" + probe_program(n++).string() + "' --help >/dev/null 2>&1";
    state.ResumeTiming();
    state.SetIterationTime(time_command(cmd));
  }
}
BENCHMARK(BM_TimeoutHelpCold)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel_runner::bench
