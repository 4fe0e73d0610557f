// Codex readers: the rollout index beside find, rollout meta (cached and
// cold), the recent sessions over warm rollouts, and the /proc reader of
// open rollouts beside lsof.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codex_state/instances.hpp"
#include "codex_state/sessions.hpp"

extern char** environ;

namespace cx = ombrel_codex_state;
namespace fs = std::filesystem;

namespace {

// The temporary folder of all the benchmarks here, and the processes started over it. Each child
// leads its own process group.
struct Workspace {
  fs::path dir;
  std::vector<pid_t> children;
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "ombrel-codex-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Workspace() {
    // The negative pid signals the whole group, so the `sleep` a shell is waiting on ends with it.
    // The children are reaped before the folder holding their program and open files is removed.
    for (pid_t p : children) {
      ::kill(-p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Workspace& ws() {
  static Workspace w;
  return w;
}

// The temporary stream is closed at the end of the statement, so the file is complete on disk when
// this returns.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Has the 8-4-4-4-12 shape of a UUID. The modulo keeps the second group at four hex digits, and
// the last group carries the whole number: 10 gives 0199abcd-000a-1111-2222-000000000010.
std::string id_of(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0199abcd-%04x-1111-2222-%012d", i % 65536, i);
  return buf;
}

// One session_meta line, then the four kinds of line below in turn until `size` is reached. Lines
// are added whole, so the body may run past it: for 500, the first two lines come to about 340
// bytes and the long message line then carries it well beyond.
std::string rollout_body(int i, std::size_t size) {
  std::string s = R"({"timestamp":"2025-01-02T03:04:05.000Z","type":"session_meta","payload":{"session_id":")" + id_of(i) +
                  R"(","id":")" + id_of(i) + R"(","cwd":"/home/ann/proj","timestamp":"2025-01-02T03:04:05.000Z","source":"cli"}})" "\n";
  for (int k = 0; s.size() < size; ++k) {
    switch (k % 4) {
      case 0:
        s += R"({"timestamp":"2025-01-02T03:05:00.000Z","type":"event_msg","payload":{"type":"task_started"}})" "\n";
        break;
      case 1:
        s += R"({"timestamp":"2025-01-02T03:05:01.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
             std::string(400, 'w') + R"("}]}})" "\n";
        break;
      case 2:
        s += R"({"timestamp":"2025-01-02T03:05:02.000Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"total_tokens":51234},"model_context_window":272000}}})" "\n";
        break;
      default:
        s += R"({"timestamp":"2025-01-02T03:05:03.000Z","type":"event_msg","payload":{"type":"task_complete"}})" "\n";
    }
  }
  return s;
}

// A tree of `n` small rollouts under sessions/YYYY/MM/DD.
fs::path tree(const std::string& name, int n) {
  const fs::path home = ws().dir / name;
  for (int i = 0; i < n; ++i) {
    // Numbers are not padded: 13 goes to 2/14. The two remainders together repeat every 84 files,
    // so 10,000 rollouts spread over 84 day folders, about 119 in each.
    const fs::path day = home / "sessions/2025" / std::to_string(1 + i % 12) / std::to_string(1 + i % 28);
    write(day / ("rollout-2025-01-02T03-04-05-" + id_of(i) + ".jsonl"), rollout_body(i, 2000));
  }
  return home;
}

void run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers lead into `args`, which outlives the spawn; posix_spawnp wants them non-const and
  // ended by a null.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // `pid` is set only when the spawn succeeded, so the wait depends on it.
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&fa);
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- index ---------------------------------------------------------------

const fs::path& index_home() {
  // The 10,000 files are written once and shared by the index benchmark and its find reference, so
  // both walk the same tree.
  static const fs::path h = tree("index", 10'000);
  return h;
}

void BM_RolloutIndex10000(benchmark::State& state) {
  const cx::CodexHome home{index_home()};
  for (auto _ : state) benchmark::DoNotOptimize(cx::RolloutIndex::build(home));
}
BENCHMARK(BM_RolloutIndex10000)->Unit(benchmark::kMillisecond);

void BM_RolloutIndex10000_FindReference(benchmark::State& state) {
  const std::string sessions = (index_home() / "sessions").string();
  // The work happens in a child process, whose CPU time is not this process's; hence UseRealTime
  // on the registration.
  for (auto _ : state) run_program({"find", sessions, "-name", "rollout-*.jsonl"});
}
BENCHMARK(BM_RolloutIndex10000_FindReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- meta ------------------------------------------------------------------

void BM_MetaCached(benchmark::State& state) {
  const fs::path p = ws().dir / "cached/rollout-1.jsonl";
  write(p, rollout_body(1, 1 << 20));
  // Fills the cache before the loop. The file is not touched again, so the timed reads find its
  // entry.
  cx::read_rollout_meta(p);
  for (auto _ : state) benchmark::DoNotOptimize(cx::read_rollout_meta(p));
}
BENCHMARK(BM_MetaCached);

// Cold means the meta cache only: nothing here drops the file from the kernel's page cache.
void BM_MetaCold50MB(benchmark::State& state) {
  const fs::path p = ws().dir / "cold/rollout-2.jsonl";
  write(p, rollout_body(2, 50u << 20));
  struct ::stat st {};
  ::stat(p.c_str(), &st);
  timespec t[2] = {st.st_atim, st.st_mtim};
  for (auto _ : state) {
    state.PauseTiming();
    // Adds one nanosecond to the modification time and wraps to 0 at a full second, as utimensat
    // takes no larger value. Access time and content stay as they were.
    t[1].tv_nsec = (t[1].tv_nsec + 1) % 1'000'000'000;  // a new cache key
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cx::read_rollout_meta(p));
  }
}
BENCHMARK(BM_MetaCold50MB)->Unit(benchmark::kMillisecond);

// ---- recent sessions -------------------------------------------------------

void BM_RecentSessions2000Warm(benchmark::State& state) {
  static const fs::path h = tree("recent", 2000);
  const cx::CodexHome home{h};
  cx::codex_recent_sessions(home);  // warm the meta cache
  for (auto _ : state) benchmark::DoNotOptimize(cx::codex_recent_sessions(home));
}
BENCHMARK(BM_RecentSessions2000Warm)->Unit(benchmark::kMillisecond);

// ---- live rollouts ---------------------------------------------------------

struct Held {
  std::vector<fs::path> rollouts;
  std::vector<std::uint32_t> pids;
};

// Four processes named "codex", each holding a few of 200 rollouts open.
const Held& held() {
  static const Held h = [] {
    Held out;
    const fs::path dir = ws().dir / "live";
    for (int i = 0; i < 200; ++i) {
      out.rollouts.push_back(dir / ("rollout-2025-01-02T03-04-05-" + id_of(i) + ".jsonl"));
      write(out.rollouts.back(), rollout_body(i, 500));
    }
    // A copy of the shell under this name, so the kernel reports the running process as codex.
    const fs::path exe = dir / "bin/codex";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sh", exe);
    for (int p = 0; p < 4; ++p) {
      std::string script;
      // Each shell opens five files of its own on descriptors 3 to 7: process 0 takes rollouts 0
      // to 4, process 3 takes 15 to 19. So 20 of the 200 are open.
      for (int k = 0; k < 5; ++k) script += "exec " + std::to_string(3 + k) + "< '" + out.rollouts[p * 5 + k].string() + "'; ";
      // The loop keeps the shell alive, and with it the open descriptors.
      script += "while :; do sleep 60; done";
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setpgid(0, 0);
        ::execl(exe.c_str(), "codex", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Recorded at once, so that the workspace's destructor stops and reaps it.
      ws().children.push_back(pid);
      out.pids.push_back(static_cast<std::uint32_t>(pid));
    }
    ::usleep(300'000);  // let the shells open their files
    return out;
  }();
  return h;
}

void BM_LiveAmongProc(benchmark::State& state) {
  const Held& h = held();
  std::size_t found = 0;
  for (auto _ : state) found = cx::live_among(h.rollouts).size();
  // Shows how many rollouts the last pass reported open, to be held against the 20 that held()
  // opens.
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_LiveAmongProc)->Unit(benchmark::kMillisecond);

void BM_LiveAmong_LsofReference(benchmark::State& state) {
  if (!have("lsof")) return state.SkipWithError("lsof is not installed");
  (void)held();
  std::string list;
  // held() has to run first, or its shells would not be there to find. The pids are joined as
  // lsof's -p expects, such as 101,102, before the timing starts.
  for (auto p : cx::codex_pids()) {
    if (!list.empty()) list += ',';
    list += std::to_string(p);
  }
  for (auto _ : state) run_program({"lsof", "-a", "-p", list, "-F", "pn"});
}
BENCHMARK(BM_LiveAmong_LsofReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
