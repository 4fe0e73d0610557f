/*
 * Checks a broadcast channel that hands a message to the receivers subscribed when it is sent. The
 * channel keeps a fixed number of recent messages, and a receiver that falls behind is told how
 * many it missed before it reads on. Once the channel is closed or its last sender is gone,
 * receivers drain what is left and then get a closed result. The waiting cases run as coroutines
 * on one to four threads through run_on.
 */
#include "common/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <thread>
#include <vector>

#include "common/async/queue.hpp"
#include "run_on.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel_config_common::async;
using Kind = BroadcastResult<int>::Kind;

using ombrel_test::run_on;

TEST(AsyncBroadcast, EveryReceiverSeesEachMessageFromItsSubscription) {
  auto tx = make_broadcast<std::string>(8);
  EXPECT_EQ(tx.send("nobody"), 0u);  // no receivers: dropped
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send("one"), 1u);
  auto b = tx.subscribe();  // starts with the next message
  EXPECT_EQ(tx.send("two"), 2u);
  EXPECT_EQ(tx.receiver_count(), 2u);

  // Takes what is there without waiting. The text "(none)" covers both an empty channel and a
  // result that carries no message, such as a lag.
  auto next = [](BroadcastReceiver<std::string>& rx) -> std::string {
    auto r = rx.try_receive();
    return r && r->message ? *r->message : "(none)";
  };
  EXPECT_EQ(next(a), "one");
  EXPECT_EQ(next(a), "two");
  EXPECT_EQ(next(a), "(none)");
  EXPECT_EQ(next(b), "two");
  EXPECT_EQ(next(b), "(none)");
  b.reset();
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(AsyncBroadcast, SlowReceiverLearnsHowManyItMissed) {
  auto tx = make_broadcast<int>(4);
  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  EXPECT_EQ(rx.pending(), 10u);
  auto r = rx.try_receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::lagged);
  // Ten messages went into four slots: 0 to 5 are overwritten, so 10 - 4 = 6 are missed and 6 to 9
  // remain. pending() above counts the lost ones too.
  EXPECT_EQ(r->missed, 6u);
  // Then on from the oldest message kept.
  for (int i = 6; i < 10; ++i) {
    r = rx.try_receive();
    ASSERT_TRUE(r && r->kind == Kind::message);
    EXPECT_EQ(*r->message, i);
  }
  EXPECT_FALSE(rx.try_receive());
}

TEST(AsyncBroadcast, ClosedAfterWhatWasSent) {
  enum class End { close, last_sender_dropped };
  for (End end : {End::close, End::last_sender_dropped}) {
    run_on(2, [](End end) -> asio::awaitable<void> {
      auto tx = make_broadcast<int>(4);
      auto tx2 = tx;
      auto rx = tx.subscribe();
      tx.send(1);
      tx2.send(2);
      if (end == End::close) {
        tx.close();
        EXPECT_EQ(tx2.send(3), 0u);
      } else {
        // Both handles have to go, since a copy left alive would keep the channel open and the
        // third receive waiting.
        tx.reset();
        tx2.reset();
      }
      auto r = co_await rx.receive();
      EXPECT_EQ(r.message, 1);
      r = co_await rx.receive();
      EXPECT_EQ(r.message, 2);
      EXPECT_EQ((co_await rx.receive()).kind, Kind::closed);
      EXPECT_EQ((co_await rx.receive()).kind, Kind::closed);
    }(end));
  }
}

TEST(AsyncBroadcast, WaitingReceiversWakeOnSendAndClose) {
  run_on(1, []() -> asio::awaitable<void> {
    auto tx = make_broadcast<int>(2);
    auto ex = co_await asio::this_coro::executor;
    auto [seen_tx, seen_rx] = make_queue<std::vector<int>>(4);
    // The receiver and the queue sender go in as parameters, which the coroutine keeps in its own
    // frame. Captures would die with the lambda at the end of the statement, while the detached
    // task still runs.
    for (int k = 0; k < 3; ++k)
      asio::co_spawn(
          ex,
          [](BroadcastReceiver<int> rx, QueueSender<std::vector<int>> out) -> asio::awaitable<void> {
            std::vector<int> got;
            for (;;) {
              auto r = co_await rx.receive();
              if (r.kind == Kind::closed) break;
              got.push_back(*r.message);
            }
            out.try_send(std::move(got));
          }(tx.subscribe(), seen_tx),
          asio::detached);
    seen_tx.reset();
    // Each send finds every receiver parked: none lags with only two slots.
    for (int i = 0; i < 5; ++i) {
      // On the single thread this puts the test behind the receivers in the run queue, so they
      // take the last message and wait again before the next send.
      co_await asio::post(ex, asio::use_awaitable);
      EXPECT_EQ(tx.send(i), 3u);
    }
    tx.reset();
    const std::vector<int> all{0, 1, 2, 3, 4};
    for (int k = 0; k < 3; ++k) {
      auto got = co_await seen_rx.receive();
      EXPECT_EQ(got, all);
    }
  }());
}

// Many threads: each receiver's messages increase, and what it got plus what
// it was told it missed is everything sent.
TEST(AsyncBroadcast, ReceiversAccountForEveryMessageAcrossThreads) {
  constexpr int kReceivers = 8, kMessages = 20000;
  run_on(4, []() -> asio::awaitable<void> {
    auto tx = make_broadcast<int>(16);
    auto ex = co_await asio::this_coro::executor;
    auto [totals_tx, totals_rx] = make_queue<std::uint64_t>(kReceivers);
    for (int k = 0; k < kReceivers; ++k)
      asio::co_spawn(
          ex,
          [](BroadcastReceiver<int> rx, QueueSender<std::uint64_t> out) -> asio::awaitable<void> {
            std::uint64_t accounted = 0;
            int last = -1;
            for (;;) {
              auto r = co_await rx.receive();
              if (r.kind == Kind::closed) break;
              // A lag result has a count and no message. Adding `missed` keeps the sum at received
              // plus lost, which must come to 20,000.
              if (r.kind == Kind::lagged) {
                accounted += r.missed;
                continue;
              }
              EXPECT_GT(*r.message, last);
              last = *r.message;
              ++accounted;
            }
            out.try_send(accounted);
          }(tx.subscribe(), totals_tx),
          asio::detached);
    totals_tx.reset();
    // Sent from a plain thread, as the runner's session tasks may do.
    std::thread sender([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kMessages; ++i) tx.send(i);
    });
    for (int k = 0; k < kReceivers; ++k) EXPECT_EQ(co_await totals_rx.receive(), std::uint64_t{kMessages});
    sender.join();
  }());
}

}  // namespace
