// Control sessions and the outlet's rebind, on a hub built over a state root
// on tmpfs:
//
//   start    a control session's start for an in-process client: the
//            snapshot, the four workspace documents of its user (each a few
//            KiB, read from tmpfs) and the exposure state, timed from the
//            spawn to the last of the six frames in the client's down queue;
//   events   control events broadcast on the bus and forwarded by one
//            session to its in-process client, beside a bare broadcast
//            receive plus queue send of the same events' pre-written frames
//            (the same ring, queue and consumer; the producer keeps at most
//            kWindow events in flight, so neither side ever lags the ring);
//   rebind   `rebind_dial_in` on a free port (port 0), the old accept task
//            ended first, as every exposure change does.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/broadcast.hpp"
#include "common/async/queue.hpp"
#include "hub/app.hpp"
#include "hub/client_edge.hpp"
#include "hub/control/protocol.hpp"
#include "hub/workspace.hpp"
#include "hub_bench_support.hpp"

namespace {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
using namespace ombrel_hub_engine;
using ombrel_proto::Frame;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 20000;
// Events in flight at most: well inside the bus's ring of 256.
constexpr std::uint64_t kWindow = 128;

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

// A workspace text of about `size` bytes with characters to escape.
std::string document(std::size_t size) {
  std::string out;
  while (out.size() < size) out += "{\"pane\":\"left\",\"tabs\":[\"a\\tb\",\"c\"]}\n";
  return out;
}

// A hub over a state root on tmpfs whose user "local" has its four
// documents stored.
struct HubRig {
  HubRig() {
    ::setenv("OMBREL_HOME", dir.path.c_str(), 1);
    for (const auto name : workspace::kDocNames) {
      if (!workspace::put("local", name, 0, document(4096))) std::abort();
    }
    config::HubConfig config;
    config.no_key = true;
    config.advertise = false;
    app = io.run(app::App::build(io.io.get_executor(), std::move(config)));
  }
  ~HubRig() { ::unsetenv("OMBREL_HOME"); }

  // Starts a control session for "local"; its client's side.
  client_edge::InProcessClient open_control() {
    auto [edge, client] = client_edge::make_in_process();
    app.spawn_control(std::move(edge), std::optional<std::string>("local"));
    return std::move(client);
  }

  bench::ShmDir dir;
  Io io;
  app::App app;
};

// Receives `n` frames from a down queue; false when it ended first.
asio::awaitable<bool> receive_frames(async::QueueReceiver<client_edge::DownItem>& down, int n) {
  for (int i = 0; i < n; ++i) {
    auto item = down.try_receive();
    if (!item) item = co_await down.receive();
    if (!item || !*item) co_return false;
  }
  co_return true;
}

void BM_ControlSessionStart(benchmark::State& state) {
  HubRig rig;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto client = rig.open_control();
    const bool ok = rig.io.run(receive_frames(client.down, 6));
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    if (!ok) state.SkipWithError("the session ended before its start was sent");
    // The session ends with its client; the next start waits for that.
    client.up.close();
    while (rig.app.bus().subscriber_count() != 0) std::this_thread::yield();
  }
}
BENCHMARK(BM_ControlSessionStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

const control::ControlEvent& sample_event() {
  static const control::ControlEvent event{control::RunnerAdded{control::RunnerEntry{
      .id = "build-7",
      .label = "build-box",
      .provider_id = "",
      .addr = "10.0.0.7:7000",
      .online = true,
      .kind = control::RunnerKind::Configured,
      .version = "0.8.7"}}};
  return event;
}

// Takes `n` frames from the down queue, counting them as they come and
// checking each is the expected frame (a lag would bring a snapshot).
asio::awaitable<bool> consume(async::QueueReceiver<client_edge::DownItem>& down, int n, const Frame& expected,
                              std::atomic<std::uint64_t>& received) {
  bool same = true;
  for (int i = 0; i < n; ++i) {
    auto item = down.try_receive();
    if (!item) item = co_await down.receive();
    if (!item || !*item) co_return false;
    same = same && **item == expected;
    received.fetch_add(1, std::memory_order_release);
  }
  co_return same;
}

// Sends `n` events through `send`, never more than kWindow ahead of the
// consumer.
template <class Send>
void produce(int n, std::uint64_t base, const std::atomic<std::uint64_t>& received, Send&& send) {
  for (std::uint64_t sent = 0; sent < static_cast<std::uint64_t>(n);) {
    if (base + sent - received.load(std::memory_order_acquire) < kWindow) {
      send();
      ++sent;
    } else {
      std::this_thread::yield();
    }
  }
}

void BM_EventsToInProcessControlClient(benchmark::State& state) {
  HubRig rig;
  auto client = rig.open_control();
  if (!rig.io.run(receive_frames(client.down, 6))) state.SkipWithError("no start");
  const Frame expected = control::event_frame(sample_event());
  std::atomic<std::uint64_t> received{0};
  std::uint64_t base = 0;
  for (auto _ : state) {
    auto done = asio::co_spawn(asio::make_strand(rig.io.io), consume(client.down, kEvents, expected, received),
                               asio::use_future);
    produce(kEvents, base, received, [&] { rig.app.bus().send(sample_event()); });
    if (!done.get()) state.SkipWithError("a frame other than the event reached the client");
    base += kEvents;
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_EventsToInProcessControlClient)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EventsReferenceBroadcastToQueue(benchmark::State& state) {
  Io io;
  using Item = std::shared_ptr<const Frame>;
  async::BroadcastSender<Item> bus = async::make_broadcast<Item>(256);
  auto rx = std::make_shared<async::BroadcastReceiver<Item>>(bus.subscribe());
  auto [down_tx, down_rx] = async::make_queue<client_edge::DownItem>(client_edge::kEdgeSlots);
  auto forward = [](std::shared_ptr<async::BroadcastReceiver<Item>> rx,
                    async::QueueSender<client_edge::DownItem> down) -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await rx->receive();
      if (got.kind != async::BroadcastResult<Item>::Kind::message) break;
      if (!co_await down.send(client_edge::DownItem(**got.message))) break;
    }
  };
  asio::co_spawn(asio::make_strand(io.io), forward(rx, std::move(down_tx)), asio::detached);
  const auto frame = std::make_shared<const Frame>(control::event_frame(sample_event()));
  std::atomic<std::uint64_t> received{0};
  std::uint64_t base = 0;
  for (auto _ : state) {
    auto done =
        asio::co_spawn(asio::make_strand(io.io), consume(down_rx, kEvents, *frame, received), asio::use_future);
    produce(kEvents, base, received, [&] { bus.send(frame); });
    if (!done.get()) state.SkipWithError("a frame was lost");
    base += kEvents;
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  bus.close();
}
BENCHMARK(BM_EventsReferenceBroadcastToQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RebindDialInFreePort(benchmark::State& state) {
  HubRig rig;
  const asio::ip::tcp::endpoint free_port(asio::ip::address_v4::loopback(), 0);
  for (auto _ : state) {
    auto failed = rig.io.run(rig.app.rebind_dial_in(free_port));
    if (failed) state.SkipWithError(failed->c_str());
  }
}
BENCHMARK(BM_RebindDialInFreePort)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
