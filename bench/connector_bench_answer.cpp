// Bus call answers: writing their JSON text against nlohmann's dump() of equal
// objects, and fitting a long list answer for a plugin link.
//
//   text: 1,000 iterations × 1,000 answers of mixed kinds = one million
//   answers, each written to a fresh string (ours) side by side with dump()
//   of the same answers built as nlohmann values. Goal: ours ≤ 0.5× dump().
//   fit: fit_call on a list of 5,000 rows, far over the 49,152 bytes a link's
//   answer may take. Goal: under 2 ms.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connector/answer.hpp"

using namespace ombrel_connector::bus;
using A = Answer;

namespace {

BusListEntry row(std::size_t i) {
  BusListEntry e;
  e.id = fmt::format("mb-{:06x}", i);
  e.name = fmt::format("worker {} of the build", i);
  e.kind = i % 3 ? "claude" : "codex";
  e.online = i % 2 == 0;
  if (!e.online) e.offline_ms = 1000 * i;
  if (i % 4 == 0) e.expires_in_ms = 3'600'000;
  e.queued = i % 5;
  e.route = i % 7 ? "allow" : "ask";
  e.me = i == 3;
  return e;
}

// A realistic mix: mostly sends and their outcomes, some lists and errors.
std::vector<Answer> mixed(std::size_t n) {
  std::vector<Answer> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = fmt::format("m-{:08x}", i);
    switch (i % 10) {
      case 0: out.push_back(A{A::Sent{id, "worker one", std::nullopt}}); break;
      case 1: out.push_back(A{A::Delivered{id, "worker two", BusLevel::hi}}); break;
      case 2: out.push_back(A{A::Queued{id, 1'700'000'000'000 + i, 3, 50, "worker", false, true, false, false, std::nullopt}}); break;
      case 3: out.push_back(A{A::Asked{id, true, "reviewer", 1'700'000'000'000 + i, BusLevel::urg}}); break;
      case 4: out.push_back(A{A::Unknown{"worker", {{"mb-abc123", "worker", "claude", true}}}}); break;
      case 5: out.push_back(A{A::Status{id, "at-plugin"}}); break;
      case 6: out.push_back(A{A::List{{row(1), row(2), row(3)}}}); break;
      case 7: out.push_back(A{A::Ok{}}); break;
      case 8: out.push_back(A{A::Failed{"not a bus call: missing field `text` at line 1 column 51"}}); break;
      default: out.push_back(A{A::AskPending{fmt::format("a-{:06x}", i), 1'700'000'000'000 + i}}); break;
    }
  }
  return out;
}

constexpr std::size_t kBatch = 1000;
constexpr int kTextIterations = 1000;

void BM_AnswerText(benchmark::State& state) {
  const auto answers = mixed(kBatch);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& a : answers) {
      std::string text = to_text(a);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AnswerText)->Iterations(kTextIterations);

void BM_NlohmannDump(benchmark::State& state) {
  std::vector<nlohmann::json> values;
  for (const auto& a : mixed(kBatch)) values.push_back(to_value(a));
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& v : values) {
      std::string text = v.dump();
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump)->Iterations(kTextIterations);

// A list's text in the line protocol's shape: one line per row.
std::string list_line(const Answer& a) {
  const auto* list = std::get_if<A::List>(&a.value);
  if (!list) return std::string(a.result());
  std::string out;
  for (const auto& e : list->entries) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{} {} {} queued={} may-send — {}", e.id, e.kind, e.online ? "online" : "offline", e.queued,
                       e.name);
  }
  return out;
}

void BM_FitCall5000(benchmark::State& state) {
  A::List list;
  for (std::size_t i = 0; i < 5000; ++i) list.entries.push_back(row(i));
  const Answer answer{list};
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Answer copy = answer;
    state.ResumeTiming();
    auto fitted = fit_call(std::move(copy), list_line);
    kept = fitted.value["entries"].size();
    benchmark::DoNotOptimize(fitted);
  }
  state.counters["rows_kept"] = static_cast<double>(kept);
  state.SetLabel("list of 5000 rows");
}
BENCHMARK(BM_FitCall5000)->Unit(benchmark::kMillisecond);

}  // namespace
