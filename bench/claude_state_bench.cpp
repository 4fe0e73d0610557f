// Claude Code readers: transcript meta (cached and cold), the field pattern
// scan beside GNU grep, the first 4 MiB turn-end scan, the transcript index
// beside find, and the prompt history beside jq.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "claude_state/history.hpp"
#include "claude_state/transcript.hpp"
#include "claude_state/turn_end.hpp"

// Times the Claude Code readers on made-up files and, for three of them, an external program on
// the same data. Fixtures live in one temporary folder per process: some are written by the
// benchmark that needs them, others by function-local statics on first use, so setup must be
// reached before a timed loop starts. The synthetic records feed the transcript benchmarks, while
// the index and the history build their own files. Reference programs are spawned directly,
// inherit this environment and are waited for, so their times include process start.
extern char** environ;

namespace cs = ombrel_claude_state;
namespace fs = std::filesystem;

namespace {

// Owns the temporary folder. mkdtemp fills in the X's inside the string itself, so dir must be
// taken after the call; without a folder nothing here can run, hence the abort. The destructor
// uses the error_code overload so that a failed removal does not throw.
struct Workspace {
  fs::path dir;
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "ombrel-claude-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Workspace& ws() {
  static Workspace w;
  return w;
}

// Replaces a file that already exists, so a benchmark function called again starts from the same
// content. The temporary stream closes at the end of the statement, before a caller reads or stats
// the file.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A realistic record mix: prompts, tool calls with usage, results, titles.
std::string record(int i) {
  // Both parts stay within 10 to 59, so they need no zero padding: i = 125 gives minute 12 and
  // second 35. Stamps are not in rising order: i = 49 gives 10:59 and i = 50 gives 10:10.
  const std::string ts = "2025-01-01T00:" + std::to_string(10 + (i / 60) % 50) + ":" + std::to_string(10 + i % 50) + ".000Z";
  switch (i % 4) {
    case 0:
      return R"({"parentUuid":"a)" + std::to_string(i - 1) + R"(","isSidechain":false,"type":"user","message":{"role":"user","content":"please look at file )" +
             std::to_string(i) + R"("},"uuid":"u)" + std::to_string(i) + R"(","timestamp":")" + ts +
             R"(","cwd":"/home/ann/proj","sessionId":"s","version":"2.1.328","gitBranch":"main"})";
    case 1:
      return R"({"parentUuid":"u)" + std::to_string(i - 1) + R"(","isSidechain":false,"type":"assistant","uuid":"a)" + std::to_string(i) +
             R"(","timestamp":")" + ts +
             R"(","message":{"model":"claude-opus","usage":{"input_tokens":12,"cache_read_input_tokens":40000,"cache_creation_input_tokens":800,"cache_creation":{"ephemeral_5m_input_tokens":800}},"content":[{"type":"text","text":"Reading the file now."},{"type":"tool_use","id":"t","name":"Read","input":{"file_path":"/home/ann/proj/src/main.cpp"}}]},"cwd":"/home/ann/proj","version":"2.1.328","gitBranch":"main"})";
    case 2:
      return R"({"parentUuid":"a)" + std::to_string(i - 1) + R"(","type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
             std::string(600, 'r') + R"("}]},"uuid":"u)" + std::to_string(i) + R"(","timestamp":")" + ts +
             R"(","cwd":"/home/ann/proj","version":"2.1.328","gitBranch":"main"})";
    // Has no cwd and no timestamp, so a reader looking for either must get past one line in four.
    default:
      return R"({"type":"ai-title","aiTitle":"Looking at files","sessionId":"s"})";
  }
}

// Holds whole records only, so the result reaches size and may pass it by part of the last record.
// The spare 2048 bytes hold that record without a reallocation.
std::string transcript(std::size_t size) {
  std::string s;
  s.reserve(size + 2048);
  for (int i = 0; s.size() < size; ++i) s.append(record(i)).push_back('\n');
  return s;
}

// Returns 0 once the child has been started and waited for, whatever its exit status, and -1 if
// the spawn fails. No shell is involved, so patterns and paths need no quoting. The argv pointers
// borrow from args, which must outlive the spawn.
double run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status;
  ::waitpid(pid, &status, 0);
  return 0;
}

// Goes through a shell because "command -v" is a shell builtin. The name is pasted in unquoted, so
// pass a plain word.
bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- transcript meta -------------------------------------------------------

void BM_MetaCached(benchmark::State& state) {
  const fs::path p = ws().dir / "cached/t.jsonl";
  write(p, transcript(2 << 20));
  // An untimed read first, so that the loop finds the file already read and unchanged.
  cs::read_transcript_meta(p);
  for (auto _ : state) benchmark::DoNotOptimize(cs::read_transcript_meta(p));
}
BENCHMARK(BM_MetaCached);

void BM_MetaCold100MB(benchmark::State& state) {
  const fs::path p = ws().dir / "cold/t.jsonl";
  write(p, transcript(100u << 20));
  struct ::stat st {};
  ::stat(p.c_str(), &st);
  // utimensat takes the access time first, then the modification time; only the second is changed
  // below. The modulo wraps 999,999,999 to 0, as a larger nanosecond value would be refused. Cold
  // means the reader's cache only: nothing here drops the file's pages from memory.
  timespec t[2] = {st.st_atim, st.st_mtim};
  for (auto _ : state) {
    state.PauseTiming();
    t[1].tv_nsec = (t[1].tv_nsec + 1) % 1'000'000'000;  // a new cache key
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cs::read_transcript_meta(p));
  }
}
BENCHMARK(BM_MetaCold100MB)->Unit(benchmark::kMillisecond);

// ---- the pattern scan beside grep -oP --------------------------------------

const std::string& tail_file() {
  static const std::string path = [] {
    const fs::path p = ws().dir / "tail/tail.jsonl";
    // More than the 262,144 bytes kept next, so the subtraction cannot wrap. The cut usually lands
    // inside a record, and dropping everything through the first newline makes the file start on a
    // whole one.
    std::string t = transcript(300'000);
    t = t.substr(t.size() - 262'144);
    t = t.substr(t.find('\n') + 1);
    write(p, t);
    return p.string();
  }();
  return path;
}

void BM_PatternScanCwd(benchmark::State& state) {
  std::ifstream in(tail_file(), std::ios::binary);
  const std::string tail((std::istreambuf_iterator<char>(in)), {});
  for (auto _ : state) benchmark::DoNotOptimize(cs::last_capture(cs::cwd_pattern(), tail));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tail.size()));
}
BENCHMARK(BM_PatternScanCwd);

void BM_PatternScanCwd_GrepReference(benchmark::State& state) {
  if (!have("grep")) return state.SkipWithError("grep is not installed");
  // Also builds the file on first use, outside the timed loop.
  const std::size_t size = fs::file_size(tail_file());
  for (auto _ : state)
    run_program({"grep", "-oP", R"re("cwd":"((?:[^"\\]|\\.)*)")re", tail_file()});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// Real time, because the work happens in a child process, whose CPU time is not counted as this
// one's.
BENCHMARK(BM_PatternScanCwd_GrepReference)->UseRealTime();

// ---- the first turn-end scan of 4 MiB ----------------------------------------

void BM_TurnEndFirstScan4MiB(benchmark::State& state) {
  const fs::path p = ws().dir / "scan/t.jsonl";
  // A turn end at the very start, then 5 MiB of records without one.
  std::string body =
      R"({"type":"system","subtype":"turn_duration","timestamp":"2025-01-01T00:00:00.000Z"})" "\n";
  // Indexes 2, 6, 10 and so on all pick the tool-result case. 5 MiB of them push the only turn end
  // out of the last 4 MiB.
  for (int i = 0; body.size() < (5u << 20); ++i) {
    std::string r = record(i * 4 + 2);  // tool results only
    body.append(r).push_back('\n');
  }
  write(p, body);
  const auto size = static_cast<std::uint64_t>(body.size());
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, later iterations could be answered from what the first one remembered.
    cs::forget_turn_ends();
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        cs::turn_end_remembered(p, size, cs::kTailBytes, std::nullopt, cs::turn_end_from_tail));
  }
}
BENCHMARK(BM_TurnEndFirstScan4MiB)->Unit(benchmark::kMillisecond);

// ---- the transcript index beside find ---------------------------------------

const fs::path& index_home() {
  static const fs::path home = [] {
    const fs::path h = ws().dir / "index";
    for (int i = 0; i < 2000; ++i) {
      // 100 folders of 20 files each. Adding i to a twelve-digit number keeps the last group of
      // the name at twelve digits: i = 137 goes to folder p37 and ends in 100000000137.
      const fs::path f = h / "projects" / ("-home-ann-p" + std::to_string(i % 100)) /
                         ("0199abcd-0000-1111-2222-" + std::to_string(100000000000 + i) + ".jsonl");
      write(f, "{}\n");
    }
    return h;
  }();
  return home;
}

void BM_TranscriptIndex2000(benchmark::State& state) {
  const cs::ClaudeHome home{index_home()};
  for (auto _ : state) benchmark::DoNotOptimize(cs::TranscriptIndex::build(home));
}
BENCHMARK(BM_TranscriptIndex2000)->Unit(benchmark::kMicrosecond);

void BM_TranscriptIndex2000_FindReference(benchmark::State& state) {
  const std::string projects = (index_home() / "projects").string();
  // Both depth limits at 2 match just the layout built above, a folder under projects and the
  // files in it.
  for (auto _ : state) run_program({"find", projects, "-mindepth", "2", "-maxdepth", "2", "-name", "*.jsonl"});
}
BENCHMARK(BM_TranscriptIndex2000_FindReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- the prompt history beside jq ----------------------------------------

const fs::path& history_home() {
  static const fs::path home = [] {
    const fs::path h = ws().dir / "history";
    std::string s;
    // 20 projects and 500 session ids repeat through the file: i = 1234 gives proj14 and a session
    // ending in 234. As 20 divides 500, a session id always comes with the same project.
    for (int i = 0; s.size() < (20u << 20); ++i) {
      s += R"({"display":"please refactor the module number )" + std::to_string(i) +
           R"( and run the tests again","pastedContents":{},"timestamp":)" + std::to_string(1700000000000 + i) +
           R"(,"project":"/home/ann/proj)" + std::to_string(i % 20) + R"(","sessionId":"0199abcd-0000-1111-2222-)" +
           std::to_string(100000000000 + i % 500) + "\"}\n";
    }
    write(h / "history.jsonl", s);
    return h;
  }();
  return home;
}

void BM_LoadHistory20MB(benchmark::State& state) {
  const cs::ClaudeHome home{history_home()};
  for (auto _ : state) benchmark::DoNotOptimize(cs::load_history(home));
}
BENCHMARK(BM_LoadHistory20MB)->Unit(benchmark::kMillisecond);

void BM_LoadHistory20MB_JqReference(benchmark::State& state) {
  if (!have("jq")) return state.SkipWithError("jq is not installed");
  // Asking for the path here writes the history before timing starts.
  const std::string file = (history_home() / "history.jsonl").string();
  for (auto _ : state) run_program({"jq", "-c", ".", file});
}
BENCHMARK(BM_LoadHistory20MB_JqReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
