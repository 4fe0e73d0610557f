// The agent monitor's scan and the Codex liveness probe, each beside its
// reference:
//   - a warm and a cold pass over 50 sessions with 2,000 Claude transcripts
//     and 2,000 Codex rollouts, beside `find projects sessions -name
//     '*.jsonl' -printf '%s %T@\n'` over the same trees;
//   - the /proc liveness probe for 20 processes named `codex` among 2,000
//     rollouts, beside `lsof -n -F pn -p <pids>` (the rows must be the same),
//     and a cache hit (the cache's own lookup, and `live_map`'s with the
//     list of `codex` processes it makes first).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include <benchmark/benchmark.h>

#include "claude_state/procinfo.hpp"
#include "codex_state/instances.hpp"
#include "runner/monitor/claude_monitor.hpp"
#include "runner/monitor/codex_live.hpp"
#include "runner_bench_support.hpp"

extern char** environ;

namespace ombrel_runner::bench {
namespace {

namespace cs = ombrel_claude_state;
namespace cx = ombrel_codex_state;
namespace mon = claude_monitor;

constexpr int kTranscripts = 2000, kRollouts = 2000, kFolders = 50, kSessions = 50, kCodexProcesses = 20;

fs::path bench_dir() {
  static const fs::path dir = scratch_dir("monitor");
  return dir;
}

std::string id_of(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0199abcd-0000-4000-8000-%012d", i);
  return buf;
}

std::string folder_of(int i) { return "/w/p" + std::to_string(i % kFolders); }

// 2,000 transcripts in 50 project folders, and 2,000 rollouts over 20 days.
struct Trees {
  cs::ClaudeHome claude;
  cx::CodexHome codex;
  std::vector<fs::path> rollouts;
};

const Trees& trees() {
  static const Trees t = [] {
    Trees made{cs::ClaudeHome{bench_dir() / "claude"}, cx::CodexHome{bench_dir() / "codex"}, {}};
    for (int i = 0; i < kTranscripts; ++i) {
      const auto folder = folder_of(i);
      const auto dir = made.claude.dir / "projects" / ("-w-p" + std::to_string(i % kFolders));
      fs::create_directories(dir);
      std::ofstream(dir / (id_of(i) + ".jsonl"))
          << R"({"type":"user","uuid":"u1","parentUuid":null,"cwd":")" << folder << R"(","sessionId":")" << id_of(i)
          << R"(","timestamp":"2026-01-01T00:00:00.000Z","message":{"content":"q"}})" << "\n"
          << R"({"type":"assistant","uuid":"a1","parentUuid":"u1","cwd":")" << folder << R"(","sessionId":")"
          << id_of(i)
          << R"(","timestamp":"2026-01-01T00:01:00.000Z","message":{"model":"claude-opus-5","usage":{"input_tokens":)"
          << 1000 + i << "}}}\n";
    }
    for (int i = 0; i < kRollouts; ++i) {
      char day[16];
      std::snprintf(day, sizeof day, "2026/01/%02d", 1 + i % 20);
      const auto dir = made.codex.dir / "sessions" / day;
      fs::create_directories(dir);
      const auto path = dir / ("rollout-2026-01-01T00-00-00-" + id_of(100000 + i) + ".jsonl");
      std::ofstream(path) << R"({"type":"session_meta","payload":{"id":")" << id_of(100000 + i)
                          << R"(","session_id":")" << id_of(100000 + i) << R"(","cwd":")" << folder_of(i)
                          << R"(","timestamp":"2026-01-01T00:00:00.000Z"}})" << "\n"
                          << R"({"type":"event_msg","payload":{"type":"task_complete"}})" << "\n";
      made.rollouts.push_back(path);
    }
    return made;
  }();
  return t;
}

// Half Claude sessions, half Codex sessions pinned to their threads.
mon::ScanRequest scan_request() {
  const auto& t = trees();
  mon::ScanRequest rq;
  rq.claude = t.claude;
  rq.codex = t.codex;
  rq.claude_on = rq.codex_on = true;
  for (int i = 0; i < kSessions; ++i) {
    mon::ScanInput in;
    in.cwd = folder_of(i);
    in.is_codex = i % 2 == 1;
    in.agent_session_id = in.is_codex ? id_of(100000 + i) : id_of(i);
    rq.sessions.push_back(in);
  }
  return rq;
}

void BM_MonitorPassWarm50(benchmark::State& state) {
  const auto rq = scan_request();
  context::Readings readings;
  context::SettingsCache settings;
  claude_prompts::PromptCache prompts;
  codex_live::CodexLive live;
  const mon::ScanParts parts{{readings, settings}, prompts, live, [](std::int32_t, std::int32_t) { return false; }};
  benchmark::DoNotOptimize(mon::scan_sessions(rq, parts));
  for (auto _ : state) benchmark::DoNotOptimize(mon::scan_sessions(rq, parts));
}
BENCHMARK(BM_MonitorPassWarm50)->UseRealTime()->Unit(benchmark::kMillisecond);

// Every cache of the scan new: what the first pass after a start costs (the
// files themselves stay in the page cache).
void BM_MonitorPassCold50(benchmark::State& state) {
  const auto rq = scan_request();
  for (auto _ : state) {
    context::Readings readings;
    context::SettingsCache settings;
    claude_prompts::PromptCache prompts;
    codex_live::CodexLive live;
    const mon::ScanParts parts{{readings, settings}, prompts, live, [](std::int32_t, std::int32_t) { return false; }};
    benchmark::DoNotOptimize(mon::scan_sessions(rq, parts));
  }
}
BENCHMARK(BM_MonitorPassCold50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindBothTrees(benchmark::State& state) {
  const auto& t = trees();
  const auto cmd = "cd '" + bench_dir().string() + "' && find '" + (t.claude.dir / "projects").string() + "' '" +
                   (t.codex.dir / "sessions").string() + "' -name '*.jsonl' -printf '%s %T@\\n' >/dev/null";
  for (auto _ : state) state.SetIterationTime(time_command(cmd));
}
BENCHMARK(BM_FindBothTrees)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- liveness ---------------------------------------------------------------

// Processes named `codex` (a shell script of that name), each holding one
// rollout open on descriptor 3, for the rest of the run.
struct CodexProcesses {
  std::vector<std::uint32_t> pids;
  CodexProcesses() {
    const auto script = bench_dir() / "bin" / "codex";
    fs::create_directories(script.parent_path());
    std::ofstream(script) << "#!/bin/sh\nexec 3<\"$1\"\nwhile :; do sleep 5; done\n";
    fs::permissions(script, fs::perms::owner_all);
    const auto& rollouts = trees().rollouts;
    for (int i = 0; i < kCodexProcesses; ++i) {
      std::string path = script.string(), arg = rollouts[i * (kRollouts / kCodexProcesses)].string();
      char* argv[] = {path.data(), arg.data(), nullptr};
      pid_t pid = -1;
      if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0)
        pids.push_back(static_cast<std::uint32_t>(pid));
    }
    // Each holds its rollout before anything is timed.
    const auto candidates = cx::candidate_set(rollouts);
    for (int tries = 0; tries < 1000; ++tries) {
      if (cx::open_candidates(pids, candidates).size() == pids.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::atexit([] {
      for (auto pid : processes().pids) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
      }
    });
  }
  // Never destroyed: the exit handler still needs the pids.
  static CodexProcesses& processes() {
    static auto* p = new CodexProcesses;
    return *p;
  }
};

std::string lsof_command(const std::vector<std::uint32_t>& pids) {
  std::string cmd = "lsof -n -F pn -p ";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i) cmd += ',';
    cmd += std::to_string(pids[i]);
  }
  return cmd + " 2>/dev/null";
}

std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

void BM_LivenessProbe20Codex(benchmark::State& state) {
  const auto& procs = CodexProcesses::processes();
  const auto& rollouts = trees().rollouts;
  // The probe's rows against lsof's, once, before timing.
  const auto candidates = cx::candidate_set(rollouts);
  auto ours = cx::open_candidates(procs.pids, candidates);
  auto theirs = cx::parse_lsof_fields(command_output(lsof_command(procs.pids)), candidates);
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  if (ours != theirs || ours.size() != procs.pids.size()) {
    state.SkipWithError("the /proc probe and lsof disagree");
    return;
  }
  for (auto _ : state) {
    codex_live::CodexLive fresh;  // a new cache: every call probes
    benchmark::DoNotOptimize(codex_live::live_map(rollouts, fresh));
  }
}
BENCHMARK(BM_LivenessProbe20Codex)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LsofOf20Codex(benchmark::State& state) {
  const auto cmd = lsof_command(CodexProcesses::processes().pids) + " >/dev/null";
  for (auto _ : state) state.SetIterationTime(time_command(cmd));
}
BENCHMARK(BM_LsofOf20Codex)->UseManualTime()->Unit(benchmark::kMillisecond);

// The cache itself: the key of the same processes and rollouts, compared
// with the stored one.
void BM_LivenessCacheHit(benchmark::State& state) {
  const auto& pids = CodexProcesses::processes().pids;
  const auto& rollouts = trees().rollouts;
  codex_live::CodexLive cache;
  cache.get(pids, rollouts);
  for (auto _ : state) benchmark::DoNotOptimize(cache.get(pids, rollouts));
  state.counters["probes"] = static_cast<double>(cache.probes());
}
BENCHMARK(BM_LivenessCacheHit)->Unit(benchmark::kMicrosecond);

// What a caller of `live_map` pays on a hit: the cache above and the list of
// `codex` processes, one read of /proc/<pid>/comm for every process.
void BM_LiveMapCacheHit(benchmark::State& state) {
  CodexProcesses::processes();
  const auto& rollouts = trees().rollouts;
  codex_live::CodexLive cache;
  codex_live::live_map(rollouts, cache);
  for (auto _ : state) benchmark::DoNotOptimize(codex_live::live_map(rollouts, cache));
  state.counters["probes"] = static_cast<double>(cache.probes());
  state.counters["processes"] = static_cast<double>(cs::procinfo::list_pids().size());
}
BENCHMARK(BM_LiveMapCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ombrel_runner::bench
