/*
 * Checks the watch channel, which holds just the latest value and counts its writes in a version
 * number. Each receiver remembers the version it has seen, and that decides whether it has a
 * change pending. The tests go from plain calls, through a waiting coroutine whose sender goes
 * away, to six readers on a pool with the writer on a thread of its own.
 */
#include "common/async/watch.hpp"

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

using ombrel_test::run_on;

TEST(AsyncWatch, LatestValueAndVersions) {
  auto [tx, rx] = make_watch<std::string>("");
  EXPECT_EQ(rx.get(), "");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.version(), 0u);
  tx.send("a");
  tx.send("b");  // readers see only the latest
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow(), "b");
  EXPECT_TRUE(rx.has_changed());  // borrow() does not mark it seen
  EXPECT_EQ(rx.borrow_and_update()->size(), 1u);
  EXPECT_FALSE(rx.has_changed());
  // Two sends make version 2, even though "a" was never read. The send_modify below brings it to
  // 3.
  EXPECT_EQ(rx.seen_version(), 2u);
  tx.send_modify([](std::string& s) { s += "c"; });
  EXPECT_EQ(tx.get(), "bc");
  EXPECT_EQ(tx.version(), 3u);
  auto late = tx.subscribe();  // has seen the current value
  EXPECT_FALSE(late.has_changed());
  // The copy takes over the seen version 2 while the sender is at 3, so it has a change pending,
  // unlike late, which starts at 3.
  auto copy = rx;  // copies keep their own place
  EXPECT_TRUE(copy.has_changed());
}

TEST(AsyncWatch, ChangedWaitsForAWriteAndEndsWithTheSender) {
  run_on(1, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<int>(0);
    auto ex = co_await asio::this_coro::executor;
    auto [seen_tx, seen_rx] = make_queue<int>(8);
    asio::co_spawn(
        ex,
        [](WatchReceiver<int> rx, QueueSender<int> out) -> asio::awaitable<void> {
          while (co_await rx.changed()) out.try_send(rx.get());
          // -1 tells the test that changed() returned false and the loop is over.
          out.try_send(-1);
        }(rx, std::move(seen_tx)),
        asio::detached);
    co_await asio::post(ex, asio::use_awaitable);  // the reader is now waiting
    tx.send(5);
    EXPECT_EQ(co_await seen_rx.receive(), 5);
    // There is one thread and no suspension up to the next receive(), so the reader cannot run
    // between these calls. It wakes to a value of 7 and no sender, reports 7 and then ends.
    tx.send(6);
    tx.send(7);  // before the reader looks: it sees 7 once
    tx.reset();
    EXPECT_EQ(co_await seen_rx.receive(), 7);
    EXPECT_EQ(co_await seen_rx.receive(), -1);
    // A value written before the sender went is still reported.
    EXPECT_EQ(rx.get(), 7);
  }());
}

constexpr int kReaders = 6, kWrites = 5000;

TEST(AsyncWatch, ReadersOnManyThreadsReachTheLastValue) {
  run_on(4, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<int>(0);
    auto ex = co_await asio::this_coro::executor;
    auto [done_tx, done_rx] = make_queue<int>(kReaders);
    for (int k = 0; k < kReaders; ++k)
      asio::co_spawn(
          ex,
          [](WatchReceiver<int> rx, QueueSender<int> out) -> asio::awaitable<void> {
            int last = 0;
            // last is tested first, so a reader that already holds the final value leaves without
            // waiting again.
            while (last != kWrites && co_await rx.changed()) {
              const int v = rx.get();
              // Equal values are allowed: a write that lands between changed() and get() may be
              // read here and announced by the next changed().
              EXPECT_GE(v, last);  // values never go back
              last = v;
            }
            out.try_send(last);
          }(rx, done_tx),
          asio::detached);
    done_tx.reset();
    // The sender moves into the thread and goes away only after the last send, so a reader that
    // looks late still finds 5000.
    std::thread writer([tx = std::move(tx)]() mutable {
      for (int i = 1; i <= kWrites; ++i) tx.send(i);
    });
    for (int k = 0; k < kReaders; ++k) {
      auto last = co_await done_rx.receive();
      EXPECT_EQ(last, kWrites);
    }
    writer.join();
  }());
}

}  // namespace
