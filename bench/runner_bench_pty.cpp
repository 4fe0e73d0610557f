// The pseudo-terminal bridge: raw output throughput (reader thread → chunk
// queue → a draining coroutine), the echo round trip, and spawn to first
// output; each beside util-linux `script` doing the same.
#include <algorithm>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runner/pty/spawn.hpp"
#include "runner_bench_support.hpp"

namespace ombrel_runner::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The benchmark argument selects the workload file and, at the end, the label that goes with it.
// Starting `cat` is inside the loop, so each pass covers spawn, output and exit.
void BM_PtyRaw(benchmark::State& state) {
  const auto file = workload(static_cast<int>(state.range(0)));
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto pty = pty::spawn(pty::PtyLaunch{"cat", {file.string()}, {}, std::nullopt, 200, 50}, io().get_executor());
    if (!pty) {
      state.SkipWithError(pty.error().c_str());
      return;
    }
    // The coroutine runs on the shared context while this thread blocks in `get()`. That wait also
    // keeps `pty`, which the lambda captures by reference, alive until the coroutine is done.
    auto drained = asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<std::uint64_t> {
          std::uint64_t n = 0;
          while (auto c = co_await pty->output.receive()) n += c->size();
          // Waited for only after the output has ended, so the count is complete by then.
          co_await pty->exit->wait();
          co_return n;
        },
        asio::use_future);
    total = drained.get();
  }
  // The rate is based on the file's size. `out_bytes` is what the last pass really received, which
  // can be more, as a terminal by default turns each line feed into two characters.
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(file)) * state.iterations());
  state.counters["out_bytes"] = static_cast<double>(total);
  state.SetLabel(kWorkloads[state.range(0)]);
}
BENCHMARK(BM_PtyRaw)->DenseRange(0, 2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ScriptRaw(benchmark::State& state) {
  const auto file = workload(static_cast<int>(state.range(0)));
  // The double quotes are for the outer shell and the single quotes for the one `script` starts,
  // so a path with spaces stays whole. The first `/dev/null` is the typescript file, the second
  // takes the terminal output.
  const auto cmd = "script -qfc \"cat '" + file.string() + "'\" /dev/null >/dev/null";
  for (auto _ : state) {
    const double s = time_command(cmd);
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(file)) * state.iterations());
  state.SetLabel(kWorkloads[state.range(0)]);
}
BENCHMARK(BM_ScriptRaw)->DenseRange(0, 2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// One input byte to the terminal's echo reaching the reader's consumer.
void BM_EchoRoundTrip(benchmark::State& state) {
  // One `cat` serves all passes, so its start is not timed. No line feed is sent, so the terminal
  // holds the input back from `cat`, and an `a` that arrives during the loop is the echo.
  auto pty = pty::spawn(pty::PtyLaunch{"cat", {}, {}, std::nullopt, 80, 24}, io().get_executor());
  if (!pty) {
    state.SkipWithError(pty.error().c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto f = asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<double> {
          // Read inside the coroutine, so the handover from the benchmark's thread is left out.
          const auto start = Clock::now();
          co_await pty->control.write("a");
          while (auto c = co_await pty->output.receive())
            if (c->view().find('a') != std::string_view::npos) break;
          co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        },
        asio::use_future);
    const double t = f.get();
    us.push_back(t);
    // The library wants seconds: 250 microseconds are passed as 0.00025.
    state.SetIterationTime(t / 1e6);
  }
  std::sort(us.begin(), us.end());
  // With 2,000 sorted samples these are entries 1,000 and 1,980.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  auto end = asio::co_spawn(
      io(),
      [&]() -> asio::awaitable<void> {
        // The first end-of-file character releases the unfinished line of `a`s to `cat`; the
        // second meets an empty line, which `cat` reads as the end of its input.
        co_await pty->control.write("\x04\x04");
        while (co_await pty->output.receive()) {
        }
        co_await pty->exit->wait();
      },
      asio::use_future);
  end.get();
}
BENCHMARK(BM_EchoRoundTrip)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Spawn to the first output of `printf x`.
void BM_SpawnFirstOutput(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    auto pty = pty::spawn(pty::PtyLaunch{"printf", {"x"}, {}, std::nullopt, 80, 24}, io().get_executor());
    if (!pty) {
      state.SkipWithError(pty.error().c_str());
      return;
    }
    auto f = asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<double> {
          auto first = co_await pty->output.receive();
          // Taken as soon as the first chunk is there, so draining the rest and waiting for the
          // exit do not count.
          const double t = std::chrono::duration<double>(Clock::now() - start).count();
          while (co_await pty->output.receive()) {
          }
          co_await pty->exit->wait();
          co_return first ? t : -1;
        },
        asio::use_future);
    state.SetIterationTime(f.get());
  }
}
BENCHMARK(BM_SpawnFirstOutput)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The reference: `script` runs the same program and ends.
void BM_ScriptSpawn(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(time_command("script -qfc 'printf x' /dev/null >/dev/null"));
}
BENCHMARK(BM_ScriptSpawn)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ombrel_runner::bench
