// The runner state: a change notice broadcast to 16 connections beside the
// same number of sends on a bounded queue ("Chan"), the stop gate's admission
// of a start, and the whole start sequence (tasks of other parts left out).
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/broadcast.hpp"
#include "common/async/queue.hpp"
#include "runner/state/state.hpp"
#include "runner_bench_support.hpp"

namespace ombrel_runner::bench {
namespace {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;

constexpr int kReceivers = 16;

// One notice to 16 receivers, each taking it: the time per iteration divided
// by 16 is the cost per receiver (counter "per_receiver_ns").
void BM_StateBroadcast16(benchmark::State& state) {
  auto tx = ombrel_runner::session::new_changes();
  std::vector<async::BroadcastReceiver<std::uint64_t>> rx;
  for (int i = 0; i < kReceivers; ++i) rx.push_back(tx.subscribe());
  std::uint64_t n = 0;
  for (auto _ : state) {
    tx.send(++n);
    for (auto& r : rx) benchmark::DoNotOptimize(r.try_receive());
  }
  state.SetItemsProcessed(state.iterations() * kReceivers);
}
BENCHMARK(BM_StateBroadcast16);

// The reference: one send and one receive on a bounded queue.
void BM_StateChanSend(benchmark::State& state) {
  auto [tx, rx] = async::make_queue<std::uint64_t>(ombrel_runner::session::kChangeSlots);
  std::uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tx.try_send(++n));
    benchmark::DoNotOptimize(rx.try_receive());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateChanSend);

void BM_StateBeginStartAndDrop(benchmark::State& state) {
  state::StopGate gate;
  for (auto _ : state) {
    auto guard = gate.begin_start();
    benchmark::DoNotOptimize(guard);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateBeginStartAndDrop);

// RunnerState::build for this edition, in a temporary home.
void BM_StateBuild(benchmark::State& state) {
  const auto dir = fs::temp_directory_path() / ("ombrel-bench-state-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  ::setenv("OMBREL_HOME", (dir / "state").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (dir / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (dir / "codex").c_str(), 1);
  const auto config = cli::Resolved::for_ardu();
  for (auto _ : state) {
    auto built = asio::co_spawn(io(), state::RunnerState::build(config), asio::use_future);
    benchmark::DoNotOptimize(built.get());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_StateBuild)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace ombrel_runner::bench
