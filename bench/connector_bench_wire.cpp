// Plugin-link lines and the process table, each beside its reference in the
// same run:
//
//   to_line of a full state line vs nlohmann's dump() of the same object
//   (goal: ours ≤ 1.0×); parse of that line vs nlohmann's parse() of the same
//   text (goal: ≤ 1.5×); table() vs running `ps -e -o pid=,ppid=,comm=`
//   (goal: ≤ 1.0×).
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "connector/lines.hpp"
#include "connector/procs.hpp"

using namespace ombrel_connector::wire;

namespace {

State full_state() {
  State s;
  s.at = 1'765'000'000'000;
  s.phase = "working";
  s.context_tokens = 123'456;
  s.context_window = 200'000;
  s.context_percent = 61.728;
  s.model = "model-large-2";
  s.cache_ttl_ms = 300'000;
  s.is_cache_ttl_known = true;
  s.cache_ends_at = 1'765'000'300'000;
  s.compact_at_tokens = 160'000;
  s.compact_at_percent = 80;
  s.compact_at_source = "settings";
  s.rate_limits = std::vector<RateLimit>{{"5h", 42.5, 1'765'010'000}, {"7d", 12.25, 1'765'500'000}};
  s.bg_tasks = 2;
  s.agents = 1;
  s.forks = 0;
  s.turn_by_text = "person";
  s.turn_at = 1'764'999'990'000;
  s.compaction_at = 1'764'000'000'000;
  return s;
}

const Line kLine{std::in_place_index<kState>, full_state()};
const std::string kText = to_line(kLine);

void BM_ToLine(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(to_line(kLine));
}
BENCHMARK(BM_ToLine);

void BM_NlohmannDump(benchmark::State& st) {
  const auto value = nlohmann::json::parse(kText);
  for (auto _ : st) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_NlohmannDump);

void BM_Parse(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(parse(kText));
}
BENCHMARK(BM_Parse);

void BM_NlohmannParse(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(kText));
}
BENCHMARK(BM_NlohmannParse);

void BM_Table(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(ombrel_connector::procs::table());
}
BENCHMARK(BM_Table)->Unit(benchmark::kMillisecond);

void BM_PsReference(benchmark::State& st) {
  for (auto _ : st) {
    std::string out;
    if (FILE* p = ::popen("ps -e -o pid=,ppid=,comm=", "r")) {
      char buf[8192];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PsReference)->Unit(benchmark::kMillisecond);

}  // namespace
