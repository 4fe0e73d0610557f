// The context fill and the prompt cache, each beside its reference:
//   - fill_for + sources::context for 100 warm Claude sessions (per session);
//   - last_prompts with an unchanged stamp beside one bare stat(2) of the
//     same history file;
//   - a cold last_prompts over a 20 MB history.jsonl beside `jq -c .` of the
//     same file.
#include <sys/stat.h>

#include <fstream>

#include <benchmark/benchmark.h>

#include "runner/monitor/claude_prompts.hpp"
#include "runner/session/context_fill.hpp"
#include "runner/monitor/sources.hpp"
#include "runner_bench_support.hpp"

namespace ombrel_runner::bench {
namespace {

namespace cs = ombrel_claude_state;
namespace cx = ombrel_codex_state;

// Writes made-up transcripts and a prompt history into one scratch folder, then times the code
// that reads them. The folder and both sets of files come from function-local statics, so they are
// made on first use and shared by the later benchmarks. The benchmarks ask for them before their
// loops, which keeps the writing out of the timing. The cache, stat and jq benchmarks all work on
// the same history file, so their figures can be set side by side.
fs::path bench_dir() {
  static const fs::path dir = scratch_dir("context");
  return dir;
}

std::string session_id(int i) {
  // The id takes 36 characters and the closing null, which fits in 40. The number is padded to 12
  // digits: 7 ends the id in 000000000007.
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}

// 100 transcripts with a usage record each, under claude/projects/-w.
const fs::path& claude_home() {
  static const fs::path home = [] {
    auto h = bench_dir() / "claude";
    fs::create_directories(h / "projects" / "-w");
    for (int i = 0; i < 100; ++i) {
      // The stream is a temporary, so each file is flushed and closed at the end of the statement.
      // Token counts run from 1,000 for session 0 to 100,000 for session 99, so a mixed-up session
      // would give a different figure.
      std::ofstream(h / "projects" / "-w" / (session_id(i) + ".jsonl"))
          << R"({"type":"user","uuid":"u1","parentUuid":null,"timestamp":"2026-01-01T00:00:00.000Z","message":{"content":"q"}})"
          << "\n"
          << R"({"type":"assistant","uuid":"a1","parentUuid":"u1","timestamp":"2026-01-01T00:01:00.000Z","message":{"model":"claude-opus-5","usage":{"input_tokens":)"
          << 1000 * (i + 1) << "}}}\n";
    }
    return h;
  }();
  return home;
}

void BM_FillAndMerge100Warm(benchmark::State& state) {
  const auto& home = claude_home();
  // Both indexes are built once, outside the loop. Nothing here writes under the codex folder, as
  // the sessions are all Claude ones.
  const auto transcripts = cs::TranscriptIndex::build(cs::ClaudeHome{home});
  const auto rollouts = cx::RolloutIndex::build(cx::CodexHome{bench_dir() / "codex"});
  // One entry per session, living as long as the loop, so later passes hand fill_for the same
  // objects as the first.
  std::vector<context::Launch> launches(100);
  std::vector<std::optional<std::string>> ids;
  for (int i = 0; i < 100; ++i) ids.emplace_back(session_id(i));
  ombrel_connector::wire::State report;
  // The reported 5 tokens differ from all the transcript figures, the lowest of which is 1,000, so
  // the merge gets two unlike values.
  report.context_tokens = 5;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      auto fill = context::fill_for(false, ids[i], std::nullopt, launches[i], home, transcripts, rollouts);
      auto merged = sources::context(fill, sources::KeptReport{report, *ids[i]}, ids[i]);
      benchmark::DoNotOptimize(merged);
    }
  }
  // An iteration covers 100 sessions: the time shown is for the whole pass, and the item rate is
  // per session.
  state.SetItemsProcessed(100 * state.iterations());
}
BENCHMARK(BM_FillAndMerge100Warm)->Unit(benchmark::kMicrosecond);

// A history of about 20 MB: 100,000 prompts over 500 sessions.
const fs::path& history_home() {
  static const fs::path home = [] {
    auto h = bench_dir() / "history";
    fs::create_directories(h);
    std::ofstream out(h / "history.jsonl");
    std::string pad(120, 'x');
    // Sessions take turns, so each of the 500 gets 200 prompts, and the timestamp rises by one a
    // line. The last prompt of session 7 is number 99,507, near the end of the file.
    for (int i = 0; i < 100'000; ++i)
      out << R"({"display":"prompt )" << i << " " << pad << R"(","pastedContents":{},"timestamp":)"
          << 1797169198179LL + i << R"(,"project":"/home/ann/proj","sessionId":")" << session_id(i % 500) << "\"}\n";
    return h;
  }();
  return home;
}

void BM_LastPromptsUnchanged(benchmark::State& state) {
  const cs::ClaudeHome home{history_home()};
  claude_prompts::PromptCache cache;
  // This untimed call fills the cache; the file does not change afterwards, so the loop measures
  // the unchanged case.
  cache.last_prompts(home);
  for (auto _ : state) benchmark::DoNotOptimize(cache.last_prompts(home));
}
BENCHMARK(BM_LastPromptsUnchanged)->Unit(benchmark::kMicrosecond);

void BM_BareStatOfHistory(benchmark::State& state) {
  // The path is joined before the loop, leaving the system call as nearly the whole cost.
  const auto path = (history_home() / "history.jsonl").string();
  for (auto _ : state) {
    struct stat st {};
    benchmark::DoNotOptimize(::stat(path.c_str(), &st));
  }
}
BENCHMARK(BM_BareStatOfHistory)->Unit(benchmark::kMicrosecond);

void BM_LastPromptsCold20MB(benchmark::State& state) {
  const cs::ClaudeHome home{history_home()};
  for (auto _ : state) {
    claude_prompts::PromptCache cache;  // a fresh cache: every read is cold
    benchmark::DoNotOptimize(cache.last_prompts(home));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(history_home() / "history.jsonl")) *
                          state.iterations());
}
// Wall-clock time is used so that waiting on the file counts as well, which matches how the jq
// command is timed.
BENCHMARK(BM_LastPromptsCold20MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JqCompact20MB(benchmark::State& state) {
  // The path is in single quotes for the shell and so must not contain one. Output is thrown away,
  // so jq still formats it all but nothing is stored.
  const auto cmd = "jq -c . '" + (history_home() / "history.jsonl").string() + "' >/dev/null";
  for (auto _ : state) state.SetIterationTime(time_command(cmd));
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(history_home() / "history.jsonl")) *
                          state.iterations());
}
BENCHMARK(BM_JqCompact20MB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel_runner::bench
