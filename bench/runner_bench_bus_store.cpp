// The bus file's text at the design point (1,000 mailboxes, 5,000 waiting or
// in-hand messages of 1 KiB, about 6 MB), at the stress point (200 mailboxes
// x 5 messages of 8,192 bytes) and at a small bus (50 mailboxes, 100
// messages; written under the bus mutex on every commit), side by side with
// nlohmann::json's own dump and parse of the same document and with Python's
// json.dumps(sort_keys=True, separators=(",",":"), ensure_ascii=False) and
// json.loads of the same file (timed inside Python, its start left out).
#include <benchmark/benchmark.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "runner_bench_support.hpp"

#include "runner/bus/model/expiry.hpp"
#include "runner/bus/store.hpp"

namespace {

namespace bus = ombrel_runner::bus;
namespace model = ombrel_runner::bus::model;
namespace store = ombrel_runner::bus::store;
using ombrel_proto::Sender;

// Builds a registry of a chosen size and times its way into JSON text and back. Each benchmark
// function takes the same three sizes, handed over by the captures at the end, and makes its input
// through this builder before its loop. The reference functions start from the text that
// store::to_json gives, so they work on the same document as the code they are compared with. The
// Python reference gets that text through a file and reports its own timing.
model::Registry registry(std::size_t mailboxes, std::size_t messages, std::size_t text_bytes) {
  auto r = model::new_registry();
  for (std::size_t i = 0; i < mailboxes; ++i) {
    model::Mailbox m;
    m.id = "mb-" + std::to_string(100000 + i);
    m.name = "claude · project " + std::to_string(i);
    m.kind = "claude";
    // Adding to 100000000000 keeps the last group at 12 digits, so the value has the length of a
    // UUID whatever the index.
    m.durable = "0190a7a4-1b2c-7d3e-8f40-" + std::to_string(100000000000 + i);
    m.offline_since = 1'700'000'000'000 + i;
    m.retention = ombrel_proto::Retention::of_hours(24);
    r.mailboxes.push_back(std::move(m));
  }
  const std::string text(text_bytes, 'x');
  for (std::size_t i = 0; i < messages; ++i) {
    model::Queued q;
    q.id = "m-0190a7a4-1b2c-7d3e-8f40-" + std::to_string(100000000000 + i);
    // Senders rotate by threes: message 0 is from the host, 1 from a mailbox, 2 from a provider.
    // The mailbox named here is the one at index 1, so it exists once there are at least two
    // mailboxes.
    q.from = i % 3 == 0 ? Sender::host() : i % 3 == 1 ? Sender::mailbox("mb-100001") : Sender::provider("pv-x");
    q.text = text;
    q.at = 1'700'000'000'000 + i;
    // Messages go round the mailboxes, so their count must not be 0 when there are messages. The
    // reference stays valid because the mailbox list no longer grows.
    const auto& box = r.mailboxes[i % mailboxes].id;
    // One message in five is pending. The captures use mailbox counts divisible by 5, so these
    // gather in the same boxes: with 1,000 mailboxes, box 4 gets messages 4, 1004, 2004, 3004 and
    // 4004, all pending, while box 3 has five queued ones.
    if (i % 5 == 4) {
      r.pending[box].push_back(model::Pending{q, ombrel_proto::Via::Sent, q.at, "1:2"});
    } else {
      r.queues[box].push_back(std::move(q));
    }
  }
  return r;
}

void to_json(benchmark::State& state, std::size_t mailboxes, std::size_t messages, std::size_t bytes) {
  const auto r = registry(mailboxes, messages, bytes);
  for (auto _ : state) benchmark::DoNotOptimize(store::to_json(r));
  // The text is made once more, after the timing, to learn its size; the rate is therefore in
  // bytes of JSON written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store::to_json(r).size()));
}

void dump_floor(benchmark::State& state, std::size_t mailboxes, std::size_t messages, std::size_t bytes) {
  // Parsing happens once, before the loop, so the loop times the dump alone.
  const auto value = nlohmann::json::parse(store::to_json(registry(mailboxes, messages, bytes)));
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}

void from_json(benchmark::State& state, std::size_t mailboxes, std::size_t messages, std::size_t bytes) {
  const auto text = store::to_json(registry(mailboxes, messages, bytes));
  for (auto _ : state) {
    auto r = store::from_json(text);
    // Both steps are timed: reading the text and model::loaded, which parse_floor has no
    // counterpart for. The time passed in is later than any time stored in the registry.
    benchmark::DoNotOptimize(model::loaded(std::move(*r), bus::Limits{}, 1'800'000'000'000));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_floor(benchmark::State& state, std::size_t mailboxes, std::size_t messages, std::size_t bytes) {
  const auto text = store::to_json(registry(mailboxes, messages, bytes));
  // The parsed tree is destroyed in the same iteration, so freeing it counts too.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

// Python's time for one dump or one load of the same document, the best
// of five inside one interpreter.
void python(benchmark::State& state, const char* what, std::size_t mailboxes, std::size_t messages,
            std::size_t bytes) {
  const auto dir = ombrel_runner::bench::scratch_dir("bus-store-py");
  const auto file = dir / "bus.json";
  {
    // The inner block closes the stream, so the whole text is on file before Python opens it.
    std::ofstream out(file, std::ios::binary);
    out << store::to_json(registry(mailboxes, messages, bytes));
  }
  const std::string op = std::string(what) == "dumps"
                             ? "json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)"
                             : "json.loads(t)";
  // The program sits in double quotes for the shell, so its own strings use single quotes, and the
  // path must hold neither kind. The line breaks and the four-space indent are Python syntax and
  // must survive edits.
  const std::string cmd = "python3 -c \"import json, time\nt = open('" + file.string() +
                          "', encoding='utf-8').read()\nv = json.loads(t)\nbest = 1e9\nfor _ in range(5):\n"
                          "    s = time.perf_counter(); " + op +
                          "; best = min(best, time.perf_counter() - s)\nprint(best)\"";
  for (auto _ : state) {
    const double seconds = ombrel_runner::bench::command_number(cmd);
    // A negative number stands for a failed command; the benchmark is then marked as skipped and
    // left at once.
    if (seconds < 0) {
      state.SkipWithError("python3 did not run");
      return;
    }
    // The captures set UseManualTime, so the seconds given here are what is reported, not the
    // length of the whole command.
    state.SetIterationTime(seconds);
  }
}

// The numbers are mailboxes, messages and bytes per message text: here 5,000 x 1,024, so 5,120,000
// bytes of message text before the JSON around it.
BENCHMARK_CAPTURE(to_json, design, 1000, 5000, 1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dump_floor, design, 1000, 5000, 1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(from_json, design, 1000, 5000, 1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_floor, design, 1000, 5000, 1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(to_json, stress, 200, 1000, 8192)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(from_json, stress, 200, 1000, 8192)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(to_json, small, 50, 100, 1024)->Unit(benchmark::kMicrosecond);
// The count is fixed at 3 because one iteration starts an interpreter and runs the operation five
// times, so 15 runs in total.
BENCHMARK_CAPTURE(python, dumps_design, "dumps", 1000, 5000, 1024)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(python, loads_design, "loads", 1000, 5000, 1024)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(python, dumps_stress, "dumps", 200, 1000, 8192)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(python, loads_stress, "loads", 200, 1000, 8192)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(python, dumps_small, "dumps", 50, 100, 1024)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);

}  // namespace
