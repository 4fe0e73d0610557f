/*
 * Checks that awaitable groups wrapped in serialized() finish properly on a pool of threads, and
 * that a coroutine already on a strand keeps its executor. The first test starts many tasks that
 * nest && groups inside || groups and counts them home through an atomic. The second compares
 * executors from within the wrapped coroutine.
 */
#include "common/async/serialized.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "run_on.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel_config_common::async;
using namespace asio::experimental::awaitable_operators;
using ombrel_test::run_on;

// Done on whichever thread of the pool takes it next.
asio::awaitable<void> elsewhere() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

asio::awaitable<void> both() { co_await serialized(elsewhere() && elsewhere()); }

// Groups within groups, all of whose operations finish at once on other
// threads of the pool: the pattern whose groups touched freed memory under
// the address sanitizer while starting.
TEST(AsyncSerialized, GroupsOnAPoolOfThreadsFinishWhateverThreadEndsThem) {
  constexpr int kTasks = 64;
  constexpr int kRounds = 200;
  std::atomic<int> finished{0};
  run_on(4, [](std::atomic<int>& finished) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The counter comes in as a parameter, so the reference lives in each coroutine's own frame
    // and not in the closure.
    auto task = [](std::atomic<int>& finished) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        // The variant holds index 0 when both() ends first and 1 when the single hop does. Either
        // may win, so only the range is checked.
        auto r = co_await serialized(both() || elsewhere());
        EXPECT_LE(r.index(), 1u);
      }
      ++finished;
    };
    // Detached tasks report through the counter alone. The outer coroutine reposts itself until it
    // reads 64, so finished is not left behind while a task may still increment it.
    for (int t = 0; t < kTasks; ++t) asio::co_spawn(ex, task(finished), asio::detached);
    while (finished.load() < kTasks) co_await asio::post(ex, asio::use_awaitable);
  }(finished));
  EXPECT_EQ(finished.load(), kTasks);
}

asio::awaitable<bool> runs_on(asio::any_io_executor expected) {
  co_return (co_await asio::this_coro::executor) == expected;
}

asio::awaitable<bool> stays_on_its_strand() {
  // The executor is read outside the wrapper and compared inside it, so a change made by
  // serialized() would show as false.
  co_return co_await serialized(runs_on(co_await asio::this_coro::executor));
}

TEST(AsyncSerialized, ACoroutineOnAStrandKeepsItsExecutor) {
  asio::io_context io(2);
  auto strand = asio::make_strand(io);
  EXPECT_TRUE(run_on(io, 2, asio::co_spawn(strand, stays_on_its_strand(), asio::use_awaitable)));
  EXPECT_TRUE(is_strand(asio::any_io_executor(strand)));
  EXPECT_FALSE(is_strand(io.get_executor()));
}

}  // namespace
