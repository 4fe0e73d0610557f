// Runner links and client sessions, each beside its reference in one run:
//
//   up      1 KiB Stdin frames from an in-process client through its session
//           (authorization) and the link's writer to a runner on a local
//           socket pair, beside a bare queue-to-queue pump of the same frames
//           and beside a bare queue-to-WebSocket writer on the same kind of
//           socket pair (the runner double reads ahead, 64 KiB at a time);
//   down    32 KiB Stdout frames from that runner through the link's reader,
//           the fan-out and the session into the client's down queue, beside
//           a plain Beast read loop on the same kind of socket pair;
//   pool    `get_or_dial` of a live link.
#include <atomic>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "hub/edge_a.hpp"
#include "hub/upstream/dial.hpp"
#include "hub/upstream/pool.hpp"
#include "read_ahead.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace async = ombrel_config_common::async;
using local = asio::local::stream_protocol;
using namespace ombrel_hub_engine;
using ombrel_proto::Frame;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kUpFrames = 20000;
constexpr int kDownFrames = 4000;

struct Io {
  Io() : guard(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Io() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future).get();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

Frame frame_of(std::uint8_t kind, std::size_t len) {
  Frame f(len, 'x');
  f[0] = kind;
  return f;
}

// The runner double reads ahead (see read_ahead.hpp): Beast's small header
// reads would otherwise make it, not the hub, the limit of the up benchmarks.
using ombrel_bench::ReadAhead;

// A runner on the far end of a socket pair: counts what it reads, and sends
// Stdout frames on request.
struct SinkRunner {
  explicit SinkRunner(Io& io, local::socket& hub_end) : ws(local::socket(asio::make_strand(io.io))) {
    hub_end = local::socket(asio::make_strand(io.io));
    asio::local::connect_pair(hub_end, beast::get_lowest_layer(ws));
    ws.read_message_max(1 << 20);
    ws.binary(true);
    asio::co_spawn(ws.get_executor(), serve(), asio::detached);
  }
  asio::awaitable<void> serve() {
    auto [ec] = co_await ws.async_accept(kTuple);
    accepted.store(true, std::memory_order_release);
    beast::flat_buffer buffer;
    while (!ec) {
      buffer.clear();
      auto [rec, n] = co_await ws.async_read(buffer, kTuple);
      if (rec) break;
      read.fetch_add(1, std::memory_order_release);
    }
  }
  // Beast refuses writes until its side of the upgrade has finished, which
  // may be after the hub's side has.
  void wait_accepted() const {
    while (!accepted.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  void produce(int n, std::size_t len) {
    wait_accepted();
    asio::co_spawn(ws.get_executor(), write_n(n, len), asio::detached);
  }
  asio::awaitable<void> write_n(int n, std::size_t len) {
    const Frame f = frame_of(0, len);
    for (int i = 0; i < n; ++i) {
      auto [ec, w] = co_await ws.async_write(asio::buffer(f), kTuple);
      if (ec) break;
    }
  }
  websocket::stream<ReadAhead<local::socket>> ws;
  std::atomic<bool> accepted{false};
  std::atomic<std::uint64_t> read{0};
};

// A link "r" over a socket pair in a pool, and one in-process session on it.
struct Rig {
  Rig() : table(), pool(table), runner(io, hub_end) {
    auto stream = io.run(upstream::dial::handshake_local(std::move(hub_end)));
    auto [c, reader] = upstream::conn::run_tasks_deferred(std::move(*stream), "r", {}, table, {});
    conn = c;
    auto gen = io.run(pool.insert_dial_in_guarded("r", c, [] { return true; }));
    std::move(reader).start(*gen);
    auto [edge, near] = client_edge::make_in_process();
    client = std::move(near);
    edge_a::spawn_edge_a(io.io.get_executor(), pool, std::move(edge), "r", authz::SessionRole::ReadWrite);
    while (table.subscriber_count("r") == 0) std::this_thread::yield();
  }
  Io io;
  fanout::Fanout table;
  upstream::pool::RunnerPool pool;
  local::socket hub_end{io.io};
  SinkRunner runner;
  upstream::conn::UpstreamConn conn;
  client_edge::InProcessClient client;
};

void BM_UpThroughSessionAndLink(benchmark::State& state) {
  Rig rig;
  const Frame f = frame_of(1, 1024);
  std::uint64_t target = 0;
  for (auto _ : state) {
    target += kUpFrames;
    rig.io.run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kUpFrames; ++i) co_await rig.client.up.send(f);
    }());
    while (rig.runner.read.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kUpFrames);
}
BENCHMARK(BM_UpThroughSessionAndLink)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UpReferenceQueueToQueue(benchmark::State& state) {
  Io io;
  auto [a_tx, a_rx] = async::make_queue<Frame>(256);
  auto [b_tx, b_rx] = async::make_queue<Frame>(256);
  auto pump = [](async::QueueReceiver<Frame>& from, async::QueueSender<Frame>& to, int n) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto f = from.try_receive();
      if (!f) f = co_await from.receive();
      co_await to.send(std::move(*f));
    }
  };
  auto drain = [](async::QueueReceiver<Frame>& from, int n) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto f = from.try_receive();
      if (!f) f = co_await from.receive();
    }
  };
  const Frame f = frame_of(1, 1024);
  for (auto _ : state) {
    auto p = asio::co_spawn(asio::make_strand(io.io), pump(a_rx, b_tx, kUpFrames), asio::use_future);
    auto d = asio::co_spawn(asio::make_strand(io.io), drain(b_rx, kUpFrames), asio::use_future);
    io.run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kUpFrames; ++i) co_await a_tx.send(f);
    }());
    p.get();
    d.get();
  }
  state.SetItemsProcessed(state.iterations() * kUpFrames);
}
BENCHMARK(BM_UpReferenceQueueToQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UpReferenceQueueToWebSocket(benchmark::State& state) {
  Io io;
  local::socket hub_end(io.io);
  SinkRunner runner(io, hub_end);
  websocket::stream<local::socket> ws(std::move(hub_end));
  ws.binary(true);
  auto [tx, rx] = async::make_queue<Frame>(256);
  io.run([&]() -> asio::awaitable<void> { co_await ws.async_handshake("localhost", "/", kTuple); }());
  const Frame f = frame_of(1, 1024);
  std::uint64_t target = 0;
  for (auto _ : state) {
    target += kUpFrames;
    // The coroutine's lambda outlives it: a named local.
    auto write_all = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kUpFrames; ++i) {
        auto next = rx.try_receive();
        if (!next) next = co_await rx.receive();
        co_await ws.async_write(asio::buffer(*next), kTuple);
      }
    };
    auto writer = asio::co_spawn(ws.get_executor(), write_all(), asio::use_future);
    io.run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kUpFrames; ++i) co_await tx.send(f);
    }());
    writer.get();
    while (runner.read.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kUpFrames);
}
BENCHMARK(BM_UpReferenceQueueToWebSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DownThroughReaderFanoutSession(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.runner.produce(kDownFrames, 32 * 1024);
    rig.io.run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kDownFrames; ++i) {
        auto item = rig.client.down.try_receive();
        if (!item) item = co_await rig.client.down.receive();
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * kDownFrames);
  state.SetBytesProcessed(state.iterations() * kDownFrames * 32 * 1024);
}
BENCHMARK(BM_DownThroughReaderFanoutSession)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DownReferenceBeastReadLoop(benchmark::State& state) {
  Io io;
  local::socket hub_end(io.io);
  SinkRunner runner(io, hub_end);
  websocket::stream<local::socket> ws(std::move(hub_end));
  ws.read_message_max(1 << 20);
  io.run([&]() -> asio::awaitable<void> { co_await ws.async_handshake("localhost", "/", kTuple); }());
  beast::flat_buffer buffer;
  for (auto _ : state) {
    runner.produce(kDownFrames, 32 * 1024);
    io.run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kDownFrames; ++i) {
        buffer.clear();
        co_await ws.async_read(buffer, kTuple);
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * kDownFrames);
  state.SetBytesProcessed(state.iterations() * kDownFrames * 32 * 1024);
}
BENCHMARK(BM_DownReferenceBeastReadLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GetOrDialLive(benchmark::State& state) {
  Rig rig;
  constexpr int kCalls = 10000;
  for (auto _ : state) {
    rig.io.run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(co_await rig.pool.get_or_dial("r"));
    }());
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_GetOrDialLive)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
