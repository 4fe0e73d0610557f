/*
 * Exercises the coroutine mutex and semaphore: exclusion across threads, first-come order,
 * cancelled and timed waits, a permit released from a plain thread, and closing. Spawned
 * coroutines are detached and report through a queue, which is also how the parent learns how far
 * they are. Where waiters must already be queued before the parent goes on, the test runs on one
 * thread and posts once, which lets the spawned coroutines reach their wait first.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/async/queue.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/serialized.hpp"
#include "run_on.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel_config_common::async;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using ombrel_test::run_on;

constexpr int kTasks = 16, kRounds = 300, kPermits = 3;

TEST(AsyncMutex, OneHolderAtATimeAcrossThreads) {
  run_on(4, []() -> asio::awaitable<void> {
    AsyncMutex mutex;
    int inside = 0;  // guarded by the mutex: a plain int on purpose
    long total = 0;
    auto ex = co_await asio::this_coro::executor;
    // The capacity matches what is sent: one value from each task, after its last round.
    auto [done_tx, done_rx] = make_queue<int>(kTasks);
    // State is passed as arguments because the closure is a temporary, gone before the coroutine
    // has finished. Parameters live on in the coroutine frame.
    for (int t = 0; t < kTasks; ++t)
      asio::co_spawn(
          ex,
          [](AsyncMutex& mutex, int& inside, long& total,
             QueueSender<int> done) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int r = 0; r < kRounds; ++r) {
              auto guard = co_await mutex.lock();
              EXPECT_TRUE(guard.owns_lock());
              // Under the lock inside goes from 0 to 1 and back. A second holder let in during the
              // suspension below would make it 2.
              EXPECT_EQ(++inside, 1);
              co_await asio::post(ex, asio::use_awaitable);  // hold it across a suspension
              ++total;
              --inside;
            }
            done.try_send(0);
          }(mutex, inside, total, done_tx),
          asio::detached);
    // Drop the parent's own sender. The loop below ends when no sender is left, so keeping this
    // one would make it wait forever.
    done_tx.reset();
    // The loop tests whether a value arrived, not the value itself, so the zeros sent by the tasks
    // do not end it.
    while (co_await done_rx.receive()) {
    }
    // 16 tasks of 300 rounds make 4800. An update of the plain long lost between threads would
    // leave less.
    EXPECT_EQ(total, long{kTasks} * kRounds);
    EXPECT_TRUE(mutex.try_lock());
  }());
}

TEST(AsyncMutex, WaitersGetTheLockInOrder) {
  run_on(1, []() -> asio::awaitable<void> {
    AsyncMutex mutex;
    auto ex = co_await asio::this_coro::executor;
    auto held = mutex.try_lock();
    EXPECT_TRUE(held);
    // Refused although the same coroutine holds the lock: ownership lies with the guard, not with
    // the caller.
    EXPECT_FALSE(mutex.try_lock());
    auto [order_tx, order_rx] = make_queue<int>(8);
    for (int i = 0; i < 4; ++i)
      asio::co_spawn(
          ex,
          [](AsyncMutex& mutex, int i, QueueSender<int> out) -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            out.try_send(i);
          }(mutex, i, order_tx),
          asio::detached);
    order_tx.reset();
    // One thread runs its handlers in the order they were posted, so the coroutines spawned above
    // get as far as lock() before this one resumes.
    co_await asio::post(ex, asio::use_awaitable);  // all four are waiting
    held.unlock();
    EXPECT_FALSE(held.owns_lock());
    // Each coroutine's guard is released as it ends and lets the next waiter in, so the numbers
    // come out as 0, 1, 2, 3.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(co_await order_rx.receive(), i);
  }());
}

TEST(AsyncMutex, CancelledLockLeavesTheMutexUsable) {
  run_on(2, []() -> asio::awaitable<void> {
    AsyncMutex mutex;
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await mutex.lock();
    asio::steady_timer timer(ex, 1ms);
    // held keeps the mutex locked, so lock() cannot win. The timer ends the group with index 1,
    // and the group cancels the waiting lock().
    auto r = co_await ombrel_config_common::async::serialized(mutex.lock() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    AsyncMutex::Guard moved = std::move(held);
    moved.unlock();
    // If the cancelled waiter were still in line, the unlock could hand the mutex to it and this
    // lock() would not return.
    auto again = co_await mutex.lock();
    EXPECT_TRUE(again);
  }());
}

TEST(AsyncSemaphore, BoundsHowManyHoldAPermit) {
  run_on(4, []() -> asio::awaitable<void> {
    Semaphore sem(kPermits);
    std::atomic<int> inside{0}, peak{0};
    auto ex = co_await asio::this_coro::executor;
    auto [done_tx, done_rx] = make_queue<int>(kTasks);
    for (int t = 0; t < kTasks; ++t)
      asio::co_spawn(
          ex,
          [](Semaphore& sem, std::atomic<int>& inside, std::atomic<int>& peak,
             QueueSender<int> done) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int r = 0; r < 100; ++r) {
              auto permit = co_await sem.acquire();
              EXPECT_TRUE(permit);
              const int now = ++inside;
              int p = peak.load();
              // Raises peak to now. A failed exchange reloads p, so the loop ends when the store
              // succeeds or another task has already stored as much: with now 2 and p 1, a rival's
              // 3 turns p into 3 and stops it.
              while (now > p && !peak.compare_exchange_weak(p, now)) {
              }
              co_await asio::post(ex, asio::use_awaitable);
              // Count down while the permit is still held; it goes back at the end of the round.
              // The other way round, inside could pass the limit with no permit too many.
              --inside;
            }
            done.try_send(0);
          }(sem, inside, peak, done_tx),
          asio::detached);
    done_tx.reset();
    while (co_await done_rx.receive()) {
    }
    // Whether three tasks ever overlap depends on scheduling, so only the upper bound is checked.
    EXPECT_LE(peak.load(), kPermits);
    EXPECT_EQ(sem.available(), std::size_t{kPermits});
  }());
}

TEST(AsyncSemaphore, TimedAcquisition) {
  run_on(2, []() -> asio::awaitable<void> {
    Semaphore sem(1);
    auto held = sem.try_acquire();
    EXPECT_TRUE(held);
    // EXPECT does not end the test, and *held is moved from below, so leave when it is empty.
    if (!held) co_return;
    EXPECT_FALSE(sem.try_acquire());
    // Nobody gives the permit back: the wait times out.
    EXPECT_FALSE(co_await sem.acquire_for(5ms));
    EXPECT_FALSE(co_await sem.acquire_until(Semaphore::Clock::now() - 1s));
    EXPECT_EQ(sem.available(), 0u);
    // A permit released from a plain thread reaches the waiter before the deadline.
    std::thread releaser([p = std::move(*held)]() mutable { p.release(); });
    auto permit = co_await sem.acquire_for(60s);
    releaser.join();
    EXPECT_TRUE(permit);
    // Hand the permit back so that the last call finds one free.
    permit.reset();
    EXPECT_EQ(sem.available(), 1u);
    // A free permit is taken at once even with a deadline already past.
    auto immediate = co_await sem.acquire_until(Semaphore::Clock::now() - 1s);
    EXPECT_TRUE(immediate);
  }());
}

TEST(AsyncSemaphore, CloseRefusesWaitersAndLaterAcquisitions) {
  run_on(1, []() -> asio::awaitable<void> {
    Semaphore sem(1);
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await sem.acquire();
    auto [res_tx, res_rx] = make_queue<bool>(4);
    asio::co_spawn(
        ex,
        [](Semaphore& sem, QueueSender<bool> out) -> asio::awaitable<void> {
          // This call is already waiting when close() comes and the next one starts after it; both
          // have to give an empty result.
          out.try_send(static_cast<bool>(co_await sem.acquire_for(60s)));
          out.try_send(static_cast<bool>(co_await sem.acquire()));
        }(sem, res_tx),
        asio::detached);
    co_await asio::post(ex, asio::use_awaitable);
    sem.close();
    EXPECT_TRUE(sem.is_closed());
    EXPECT_EQ(co_await res_rx.receive(), false);
    EXPECT_EQ(co_await res_rx.receive(), false);
    EXPECT_FALSE(sem.try_acquire());
    held.reset();  // giving back a permit after the close is harmless
  }());
}

}  // namespace
