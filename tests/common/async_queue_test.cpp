/*
 * Checks a bounded queue that carries items from several senders to one receiver across coroutines
 * and threads. A send that finds no room can fail at once or wait for a free slot, and the
 * receiver can likewise poll or wait. Closing from either end, or dropping the last sender, stops
 * new items but leaves the queued ones to be read before the receiver gets an empty result. The
 * larger tests send pairs of producer and number, which reveal both lost items and broken order.
 */
#include "common/async/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/async/serialized.hpp"
#include "run_on.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel_config_common::async;
using namespace asio::experimental::awaitable_operators;

using ombrel_test::run_on;

TEST(AsyncQueue, TrySendReportsFullAndClosed) {
  auto [tx, rx] = make_queue<std::string>(2);
  // std::move is just a cast: the string is taken if the send succeeds, which is why c and d can
  // be read after a refusal.
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.free_slots(), 2u);
  EXPECT_EQ(tx.try_send(std::move(a)), TrySend::sent);
  EXPECT_EQ(tx.free_slots(), 1u);
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::sent);
  EXPECT_EQ(tx.free_slots(), 0u);
  EXPECT_EQ(tx.try_send(std::move(c)), TrySend::full);
  EXPECT_EQ(c, "c");  // kept for the caller
  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_EQ(tx.try_send(std::move(c)), TrySend::sent);
  rx.close();
  std::string d = "d";
  // b and c still fill both slots, so the queue is full and closed at once, and closed is what the
  // caller learns. It can then stop retrying.
  EXPECT_EQ(tx.try_send(std::move(d)), TrySend::closed);
  EXPECT_EQ(d, "d");
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.free_slots(), 0u);
  // What was queued before the close is still there, in order.
  EXPECT_EQ(rx.try_receive(), "b");
  EXPECT_EQ(rx.try_receive(), "c");
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_TRUE(rx.is_finished());
}

// Every way of ending the queue lets the receiver drain it first.
TEST(AsyncQueue, CloseDrainsBeforeTheEnd) {
  enum class End { sender_close, receiver_close, last_sender_dropped };
  for (End end : {End::sender_close, End::receiver_close, End::last_sender_dropped}) {
    run_on(2, [](End end) -> asio::awaitable<void> {
      auto [tx, rx] = make_queue<int>(8);
      auto tx2 = tx;
      // Odd numbers go through tx and even ones through tx2, and the receiver must see one common
      // order, 0 to 4.
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await (i % 2 ? tx : tx2).send(i));
      switch (end) {
        // Closing one handle ends the queue for its copies too, although tx is still alive.
        case End::sender_close: tx2.close(); break;
        case End::receiver_close: rx.close(); break;
        case End::last_sender_dropped:
          tx.reset();
          // One live sender is enough to keep the queue open, and five items are still unread.
          EXPECT_FALSE(rx.is_finished());
          tx2.reset();
          break;
      }
      for (int i = 0; i < 5; ++i) EXPECT_EQ(co_await rx.receive(), i);
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }(end));
  }
}

TEST(AsyncQueue, ReceiverWaitsForAnItemOrTheEnd) {
  run_on(2, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(4);
    auto ex = co_await asio::this_coro::executor;
    // The receiver parks first; items and the end reach it from another task.
    asio::co_spawn(
        ex,
        [](QueueSender<int> tx) -> asio::awaitable<void> {
          co_await tx.send(1);
          co_await tx.send(2);
        }(std::move(tx)),
        asio::detached);
    EXPECT_EQ(co_await rx.receive(), 1);
    EXPECT_EQ(co_await rx.receive(), 2);
    // The sender was moved into the task and dies with it, which ends the queue. A handle kept
    // here would leave this receive waiting for good.
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  }());
}

TEST(AsyncQueue, SendWaitsForRoomAndKeepsOrder) {
  run_on(3, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(1);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](QueueSender<int> tx) -> asio::awaitable<void> {
          // With one slot for 200 items, sends may have to wait for the receiver again and again,
          // so order is tested across many handovers.
          for (int i = 0; i < 200; ++i) EXPECT_TRUE(co_await tx.send(i));
        }(std::move(tx)),
        asio::detached);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(co_await rx.receive(), i);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  }());
}

TEST(AsyncQueue, ClosingReleasesBlockedSenders) {
  for (bool drop_receiver : {false, true}) {
    // One thread: the spawned sender runs, and parks, while the main task yields.
    run_on(1, [](bool drop_receiver) -> asio::awaitable<void> {
      auto [tx, rx] = make_queue<int>(1);
      EXPECT_EQ(tx.try_send(0), TrySend::sent);
      // Brings back the result of the blocked send, so the test can see both that it has not
      // finished yet and how it ends.
      auto [done_tx, done_rx] = make_queue<bool>(1);
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [](QueueSender<int> tx, QueueSender<bool> done) -> asio::awaitable<void> {
            done.try_send(co_await tx.send(1));
          }(tx, std::move(done_tx)),
          asio::detached);
      co_await asio::post(ex, asio::use_awaitable);
      EXPECT_EQ(done_rx.try_receive(), std::nullopt);  // still blocked
      EXPECT_EQ(tx.try_send(2), TrySend::full);        // and keeping its place
      if (drop_receiver)
        rx.reset();
      else
        rx.close();
      // The waiting send is released with false: its item never entered the queue, so after a
      // close the receiver drains 0 and then meets the end.
      EXPECT_EQ(co_await done_rx.receive(), false);
      if (!drop_receiver) {
        EXPECT_EQ(co_await rx.receive(), 0);
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
      }
    }(drop_receiver));
  }
}

TEST(AsyncQueue, BlockedSenderEntersWhenRoomFrees) {
  run_on(1, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(1);
    auto ex = co_await asio::this_coro::executor;
    EXPECT_EQ(tx.try_send(0), TrySend::sent);
    asio::co_spawn(
        ex, [](QueueSender<int> tx) -> asio::awaitable<void> { co_await tx.send(1); }(tx),
        asio::detached);
    co_await asio::post(ex, asio::use_awaitable);
    // Taking 0 frees the one slot for the parked sender, whose 1 arrives next.
    EXPECT_EQ(co_await rx.receive(), 0);
    EXPECT_EQ(co_await rx.receive(), 1);
    tx.reset();
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  }());
}

TEST(AsyncQueue, ManyProducersOnManyThreads) {
  constexpr int kProducers = 6, kEach = 3000;
  run_on(4, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<std::pair<int, int>>(16);
    auto ex = co_await asio::this_coro::executor;
    for (int p = 0; p < kProducers; ++p)
      asio::co_spawn(
          ex,
          [](QueueSender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              // Mix waiting sends with non-waiting ones.
              if (i % 3 == 0 && tx.try_send(std::pair{p, i}) == TrySend::sent) continue;
              EXPECT_TRUE(co_await tx.send({p, i}));
            }
          }(tx, p),
          asio::detached);
    // The test's own handle has to go, or the loop below would not end once the producers are
    // done.
    tx.reset();
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = co_await rx.receive()) {
      auto [p, i] = *item;
      EXPECT_EQ(i, next[p]) << "producer " << p;  // each producer's order is kept
      next[p] = i + 1;
      ++total;
    }
    EXPECT_EQ(total, kProducers * kEach);
  }());
}

// A woken receiver misses no item and no wake-up, whether the wake-up is
// posted or deferred, and wherever the senders run: on other strands of the
// receiver's context (the deferred road), on the receiver's own strand (which
// is busy when they send), or on plain threads (where deferral is a post).
// The receiver takes what is ready before it waits, as the view forwarders do.
TEST(AsyncQueue, WokenReceiversLoseNothing) {
  enum class Senders { other_strands, receiver_strand, plain_threads };
  constexpr int kProducers = 4, kEach = 3000;
  // Two ways to wake and three places to send from make six rounds, each with its own context and
  // 4 * 3,000 = 12,000 items.
  for (Wake wake : {Wake::post, Wake::defer})
    for (Senders senders : {Senders::other_strands, Senders::receiver_strand, Senders::plain_threads}) {
      asio::io_context io;
      const auto receiver_strand = asio::make_strand(io);
      auto [tx, rx] = make_queue<std::pair<int, int>>(8, wake);
      auto produce = [](QueueSender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
          if (tx.try_send(std::pair{p, i}) == TrySend::sent) continue;
          EXPECT_TRUE(co_await tx.send({p, i}));
        }
      };
      std::vector<std::thread> plain;
      for (int p = 0; p < kProducers; ++p) {
        switch (senders) {
          case Senders::other_strands:
            asio::co_spawn(asio::make_strand(io), produce(tx, p), asio::detached);
            break;
          case Senders::receiver_strand:
            // Producers and receiver share one strand, so no two of them run at the same time; a
            // producer holds it until it has to wait.
            asio::co_spawn(receiver_strand, produce(tx, p), asio::detached);
            break;
          case Senders::plain_threads:
            plain.emplace_back([tx, p] {
              auto copy = tx;
              for (int i = 0; i < kEach;) {
                // A plain thread cannot co_await, so it tries again until there is room. i moves
                // on after a successful send alone, which keeps the order.
                if (copy.try_send(std::pair{p, i}) == TrySend::sent)
                  ++i;
                else
                  std::this_thread::yield();
              }
            });
            break;
        }
      }
      tx.reset();
      auto received = asio::co_spawn(
          receiver_strand,
          [](QueueReceiver<std::pair<int, int>> rx) -> asio::awaitable<int> {
            std::vector<int> next(kProducers, 0);
            int total = 0;
            for (;;) {
              auto item = rx.try_receive();
              if (!item) item = co_await rx.receive();
              if (!item) break;
              auto [p, i] = *item;
              EXPECT_EQ(i, next[p]) << "producer " << p;
              next[p] = i + 1;
              ++total;
            }
            co_return total;
          }(std::move(rx)),
          asio::use_future);
      std::vector<std::thread> pool;
      // The threads start after the tasks are spawned, as a context without work would return at
      // once. The time limit turns a lost wake-up into a failed test rather than an endless one.
      for (int t = 0; t < 4; ++t) pool.emplace_back([&io] { io.run_for(std::chrono::seconds(30)); });
      ASSERT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "senders " << static_cast<int>(senders) << ", wake " << static_cast<int>(wake);
      EXPECT_EQ(received.get(), kProducers * kEach)
          << "senders " << static_cast<int>(senders) << ", wake " << static_cast<int>(wake);
      for (auto& t : plain) t.join();
      io.stop();
      for (auto& t : pool) t.join();
    }
}

TEST(AsyncQueue, CancelledReceiveTakesNothing) {
  run_on(2, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(4);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    auto first =
        co_await ombrel_config_common::async::serialized(rx.receive() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // the timer won; the receive was withdrawn
    EXPECT_EQ(tx.try_send(7), TrySend::sent);
    // 7 was sent after the first receive was withdrawn. Had that one stayed registered, it could
    // have swallowed the item and left this receive waiting.
    EXPECT_EQ(co_await rx.receive(), 7);
  }());
}

}  // namespace
