/*
 * Checks a wrapper that reports a task's failure to the log without changing how the task ends.
 * The tests that wrap a task open a LogCapture first, run the work, and then compare the whole
 * list of captured lines, so an extra report fails a test as surely as a lost one. Coroutines are
 * driven on a local io_context whose completion handler stores the exception or the result; plain
 * callables are called directly.
 */
#include "common/watched.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/log_capture.hpp"

namespace asio = boost::asio;
namespace logging = ombrel_config_common::logging;
using logging::Watched;
using ombrel_test::LogCapture;
using Lines = std::vector<std::string>;

namespace {

const std::string kPanicked =
    "ERROR ombrel_config_common::logging: a long-running task panicked; what it served has stopped";

asio::awaitable<int> fails_with_text(int n) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error(fmt::format("bad frame {}", n));
}

asio::awaitable<void> fails_without_text() {
  // This co_await makes the function a coroutine. Without it the throw would leave the call
  // itself, before Watched had an awaitable to wrap.
  co_await asio::this_coro::executor;
  throw 42;
}

asio::awaitable<int> answers() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return 7;
}

// Runs the task to its end; the exception it ended with, if any.
template <class T>
std::exception_ptr run(asio::awaitable<T> task) {
  asio::io_context io;
  std::exception_ptr ended;
  bool done = false;
  // The pack takes the result of a non-void task and is empty for a void one, so one handler
  // serves both.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto&&...) {
    ended = e;
    done = true;
  });
  io.run();
  EXPECT_TRUE(done);
  return ended;
}

std::string what(const std::exception_ptr& e) { return logging::panic_text(e); }

}  // namespace

TEST(Watched, ACoroutineThatThrowsIsReportedAndStillEndsAsFailed) {
  LogCapture log;
  const auto with_text = run(Watched("agent monitor", fails_with_text(3)));
  ASSERT_TRUE(with_text);
  EXPECT_EQ(what(with_text), "bad frame 3");

  const auto no_text = run(Watched("tray blink", fails_without_text()));
  // rethrow_exception below must not get a null pointer, so this check has to stop the test.
  ASSERT_TRUE(no_text);
  EXPECT_THROW(std::rethrow_exception(no_text), int);

  EXPECT_EQ(log.lines(), (Lines{kPanicked + " task=\"agent monitor\" panic=\"bad frame 3\"",
                                kPanicked + " task=\"tray blink\" panic=\"a panic with no text\""}));
}

TEST(Watched, ATaskThatEndsWellPassesItsResultThrough) {
  LogCapture log;
  asio::io_context io;
  int got = 0;
  asio::co_spawn(io, Watched("sessions snapshot", answers()), [&](std::exception_ptr e, int v) {
    EXPECT_FALSE(e);
    got = v;
  });
  io.run();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(log.lines(), Lines{});
}

TEST(Watched, CancellationIsNoPanic) {
  LogCapture log;
  asio::io_context io;
  std::exception_ptr ended;
  auto task = [&]() -> asio::awaitable<void> {
    // Only the stopper ends this hour-long wait: after 1 ms it cancels the timer, and
    // use_awaitable turns the aborted wait into an exception. That exception must reach the
    // handler yet leave no log line.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    asio::steady_timer stopper(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    stopper.async_wait([&](auto) { timer.cancel(); });
    co_await timer.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(io, Watched("auto-restart", task()), [&](std::exception_ptr e) { ended = e; });
  io.run();
  ASSERT_TRUE(ended);
  EXPECT_EQ(log.lines(), Lines{});
}

TEST(Watched, PlainCallablesAndCallablesThatMakeCoroutines) {
  LogCapture log;
  auto plain = Watched("picture worker", [](int n) -> int {
    if (n > 1) throw std::logic_error("picture too large");
    return n + 1;
  });
  EXPECT_EQ(plain(1), 2);
  std::exception_ptr on_thread;
  // An exception that leaves a thread's function ends the process, so it is caught inside and
  // carried out; join makes the pointer ready to read.
  std::thread([&] {
    try {
      plain(5);
    } catch (...) {
      on_thread = std::current_exception();
    }
  }).join();
  EXPECT_EQ(what(on_thread), "picture too large");

  // This callable is no coroutine itself but returns one, so the failure comes only when the
  // awaitable runs, after the call has returned.
  auto maker = Watched("hub upstream reader", [](int n) { return fails_with_text(n); });
  EXPECT_EQ(what(run(maker(9))), "bad frame 9");

  EXPECT_EQ(log.lines(),
            (Lines{kPanicked + " task=\"picture worker\" panic=\"picture too large\"",
                   kPanicked + " task=\"hub upstream reader\" panic=\"bad frame 9\""}));
}

TEST(Watched, PanicText) {
  EXPECT_EQ(what(std::make_exception_ptr(std::runtime_error("x = 1"))), "x = 1");
  EXPECT_EQ(what(std::make_exception_ptr(std::string("a string"))), "a string");
  EXPECT_EQ(what(std::make_exception_ptr("a literal")), "a literal");
  EXPECT_EQ(what(std::make_exception_ptr(3.5)), "a panic with no text");
}
