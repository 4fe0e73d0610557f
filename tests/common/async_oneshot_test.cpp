/*
 * Exercises two ways for a coroutine to wait on work done elsewhere: a one-shot channel that
 * delivers a single value or ends empty, and a pool of worker threads that runs blocking jobs and
 * hands back a result or an exception. The coroutine resumes on its own executor, not on the
 * worker that answered. A caller may give up on a job, which then runs on with its result dropped.
 * Stopping the pool finishes the accepted jobs and refuses later ones.
 */
#include "common/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/async/blocking_pool.hpp"
#include "common/async/serialized.hpp"
#include "run_on.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel_config_common::async;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using ombrel_test::run_on;

TEST(AsyncOneshot, ValueFromAPlainThread) {
  run_on(2, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_oneshot<std::string>();
    // Whether the value arrives before or after the wait begins is left open; send returns true
    // either way as long as the receiver lives.
    std::thread worker([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("answer")); });
    auto v = co_await rx.receive();
    worker.join();
    EXPECT_EQ(v, "answer");
  }());
}

TEST(AsyncOneshot, SentBeforeTheWait) {
  run_on(1, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.send(3));
    EXPECT_FALSE(tx.send(4));  // one value only
    EXPECT_EQ(co_await rx.receive(), 3);
    // The value has been taken, so a second wait ends empty instead of hanging.
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  }());
}

TEST(AsyncOneshot, DroppedSenderEndsTheWaitEmpty) {
  run_on(2, []() -> asio::awaitable<void> {
    auto [tx, rx] = make_oneshot<int>();
    std::thread dropper([tx = std::move(tx)]() mutable { tx.reset(); });
    auto v = co_await rx.receive();
    dropper.join();
    EXPECT_EQ(v, std::nullopt);
  }());
}

TEST(AsyncOneshot, SendToAGoneReceiverIsRefused) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  rx.reset();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}

TEST(BlockingPool, RunsJobsOffTheCallingThreadAndReturnsResults) {
  BlockingPool pool(2);
  run_on(1, [](BlockingPool& pool) -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    auto where = co_await pool.run([] { return std::this_thread::get_id(); });
    EXPECT_NE(where, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed on the caller's executor
    auto text = co_await pool.run([] { return std::string(3, 'x'); });
    EXPECT_EQ(text, "xxx");
    int side = 0;
    // The job writes through a reference into the coroutine's frame, which stays in place because
    // the coroutine is suspended until the job is done.
    co_await pool.run([&side] { side = 9; });
    EXPECT_EQ(side, 9);
    bool thrown = false;
    try {
      co_await pool.run([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "disk gone";
    }
    EXPECT_TRUE(thrown);
  }(pool));
}

// The worker that answers a wait must be done with the waiter's context once
// the answer is handed over: a caller that ends on that answer may destroy
// the context at once (here, each round's own), and a worker still holding
// work on it then touches a context that is gone.
TEST(BlockingPool, TheCallerMayDestroyItsContextAsSoonAsTheAnswerArrives) {
  BlockingPool pool(2);
  // A single round would seldom hit the short moment between the answer and the worker letting go,
  // so the race is tried 2,000 times.
  for (int round = 0; round < 2000; ++round) {
    const int got = run_on(1, [](BlockingPool& pool, int round) -> asio::awaitable<int> {
      co_return co_await pool.run([round] { return round; });
    }(pool, round));
    ASSERT_EQ(got, round);
  }
}

TEST(BlockingPool, DeadlineLeavesASlowJobBehind) {
  BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> finished;
  run_on(2, [](BlockingPool& pool, std::shared_future<void> released,
               std::promise<void>& finished) -> asio::awaitable<void> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, 5ms);
    auto job = pool.run([released, &finished] {
      released.wait();  // blocks until the test lets it go
      finished.set_value();
      return 1;
    });
    // The job blocks until `release` is set, which happens after run_on returns, so the timer is
    // bound to win: index 1 is the right-hand side of ||.
    auto r =
        co_await ombrel_config_common::async::serialized(std::move(job) || deadline.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
  }(pool, released, finished));
  // The job is still running; it finishes once let go, its result dropped.
  release.set_value();
  // The job holds a reference to `finished`, which is destroyed before the pool because it was
  // declared later. Without this wait the job could set a promise that is gone.
  finished.get_future().wait();
}

TEST(BlockingPool, StopFinishesGivenJobsAndRefusesNewOnes) {
  BlockingPool pool(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(pool.post([&ran] { ++ran; }));
  // stop() returns after the accepted jobs have run, so the count can be read right away and must
  // be 20.
  pool.stop();
  EXPECT_EQ(ran.load(), 20);
  EXPECT_FALSE(pool.post([&ran] { ++ran; }));
  run_on(1, [](BlockingPool& pool) -> asio::awaitable<void> {
    bool refused = false;
    try {
      // post can answer false, but run has a result to deliver and so throws at the await.
      co_await pool.run([] { return 1; });
    } catch (const std::runtime_error& e) {
      refused = std::string(e.what()) == "the blocking pool is stopped";
    }
    EXPECT_TRUE(refused);
  }(pool));
}

TEST(BlockingPool, TryRunGivesWhatAJobThrewAsAnError) {
  BlockingPool pool(1);
  run_on(1, [](BlockingPool& pool) -> asio::awaitable<void> {
    auto answer = [] { return 7; };
    const auto seven = co_await pool.try_run(answer);
    EXPECT_EQ(seven.value_or(0), 7);
    auto throws = []() -> int { throw std::runtime_error("disk gone"); };
    const auto failed = co_await pool.try_run(throws);
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_EQ(failed.error().message, "disk gone");
    }
    // Without a pool the job runs right here.
    const auto caller = std::this_thread::get_id();
    std::thread::id where;
    auto note_thread = [&where] { where = std::this_thread::get_id(); };
    // A job that returns nothing still gives a result that tests true, so success and failure are
    // told apart in the same way.
    const auto here = co_await BlockingPool::try_run(nullptr, note_thread);
    EXPECT_TRUE(here);
    EXPECT_EQ(where, caller);
    pool.stop();
    const auto refused = co_await pool.try_run(answer);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message, "the blocking pool is stopped");
    }
  }(pool));
}

}  // namespace
