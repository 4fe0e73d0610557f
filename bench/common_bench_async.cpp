// The broadcast channel against one bounded queue per receiver, fed the same
// messages: 16 receiver tasks on one io_context. Each iteration sends a batch
// of 256 messages and waits until every receiver has taken all of them, so
// the figures cover sending, waking and receiving. "threads:0" runs the
// io_context on the sending thread between batches (the cost of the
// machinery alone); "threads:4" has four threads run it while the sender
// works (contention and cross-thread wake-ups). "CPU" is the whole
// process's CPU time, so it counts the work of the io_context threads too.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/async/broadcast.hpp"
#include "common/async/queue.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel_config_common::async;

constexpr int kReceivers = 16;
constexpr int kBatch = 256;

// A serialized event text, as the runner's event channel carries.
std::string make_message(std::string*) { return std::string(120, 'e'); }
// An empty signal, as the runner's signal channel carries.
std::uint64_t make_message(std::uint64_t*) { return 0; }

// An io_context run by `threads` threads for the life of the object, or
// (with 0) by the sending thread in settle().
class Runtime {
 public:
  explicit Runtime(int threads) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    if (threads_.empty()) io_.run();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  void settle() {
    if (threads_.empty()) io_.poll();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Counts messages taken by all receivers; the sender waits on it. Only the
// receiver that completes a batch wakes the sender.
struct Tally {
  std::atomic<std::int64_t> taken{0};
  std::atomic<std::int64_t> target{0};
  void add() {
    if (taken.fetch_add(1, std::memory_order_acq_rel) + 1 >= target.load(std::memory_order_acquire))
      taken.notify_one();
  }
  void expect(std::int64_t n) { target.store(n, std::memory_order_release); }
  void wait() {
    const auto want = target.load(std::memory_order_acquire);
    for (auto now = taken.load(std::memory_order_acquire); now < want;
         now = taken.load(std::memory_order_acquire))
      taken.wait(now, std::memory_order_acquire);
  }
};

template <class T>
void BM_Broadcast16(benchmark::State& state) {
  Tally tally;
  {
    Runtime rt(static_cast<int>(state.range(0)));
    auto tx = make_broadcast<T>(kBatch);
    for (int r = 0; r < kReceivers; ++r)
      asio::co_spawn(
          rt.io(),
          [](BroadcastReceiver<T> rx, Tally& tally) -> asio::awaitable<void> {
            for (;;) {
              auto got = co_await rx.receive();
              if (got.kind != BroadcastResult<T>::Kind::message) break;
              benchmark::DoNotOptimize(got.message);
              tally.add();
            }
          }(tx.subscribe(), tally),
          asio::detached);
    rt.settle();  // every receiver is waiting
    const T message = make_message(static_cast<T*>(nullptr));
    std::int64_t sent = 0;
    for (auto _ : state) {
      sent += kBatch;
      tally.expect(sent * kReceivers);
      for (int i = 0; i < kBatch; ++i) tx.send(message);
      rt.settle();
      tally.wait();
    }
    tx.reset();
    rt.settle();
  }
  state.SetItemsProcessed(state.iterations() * kBatch * kReceivers);
}

template <class T>
void BM_Queues16(benchmark::State& state) {
  Tally tally;
  {
    Runtime rt(static_cast<int>(state.range(0)));
    std::vector<QueueSender<T>> queues;
    for (int r = 0; r < kReceivers; ++r) {
      auto [tx, rx] = make_queue<T>(kBatch);
      queues.push_back(std::move(tx));
      asio::co_spawn(
          rt.io(),
          [](QueueReceiver<T> rx, Tally& tally) -> asio::awaitable<void> {
            while (auto got = co_await rx.receive()) {
              benchmark::DoNotOptimize(got);
              tally.add();
            }
          }(std::move(rx), tally),
          asio::detached);
    }
    rt.settle();  // every receiver is waiting
    const T message = make_message(static_cast<T*>(nullptr));
    std::int64_t sent = 0;
    for (auto _ : state) {
      sent += kBatch;
      tally.expect(sent * kReceivers);
      for (int i = 0; i < kBatch; ++i)
        for (auto& q : queues) q.try_send(message);
      rt.settle();
      tally.wait();
    }
    queues.clear();
    rt.settle();
  }
  state.SetItemsProcessed(state.iterations() * kBatch * kReceivers);
}

BENCHMARK_TEMPLATE(BM_Broadcast16, std::string)->ArgName("threads")->Arg(0)->Arg(4)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_TEMPLATE(BM_Queues16, std::string)->ArgName("threads")->Arg(0)->Arg(4)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_TEMPLATE(BM_Broadcast16, std::uint64_t)->ArgName("threads")->Arg(0)->Arg(4)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_TEMPLATE(BM_Queues16, std::uint64_t)->ArgName("threads")->Arg(0)->Arg(4)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
