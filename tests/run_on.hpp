// Running a coroutine to its end from a test, on a context of its own or on
// one the caller keeps, served by `threads` threads. The test fails when the
// coroutine has not ended within `limit`; what the coroutine threw is thrown
// again, so that the test reports it.
#pragma once

#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace ombrel_test {

// On `io`, which outlives the call (restarted first, stopped once `main`
// has ended: what it started and left waiting stays where it is).
//
// A context that is stopped and restarted between calls while other calls'
// workers still answer into it was once seen to stop by itself: a worker let
// go of its work after handing over its answer, so the count of outstanding
// work could run down to zero after the restart (the waiters now let go of
// their work where the answer is handled). Should a stop the call did not ask
// for come again, it says so on standard error and runs the context again.
template <class T>
T run_on(boost::asio::io_context& io, int threads, boost::asio::awaitable<T> main,
         std::chrono::seconds limit = std::chrono::seconds(30)) {
  namespace asio = boost::asio;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  auto guard = asio::make_work_guard(io);
  auto ended = asio::co_spawn(io, std::move(main), asio::use_future);
  std::mutex mu;
  bool over = false;  // the waiter stopped the context
  std::thread waiter([&] {
    ended.wait_until(deadline);
    std::lock_guard lock(mu);
    over = true;
    guard.reset();
    io.stop();
  });
  for (;;) {
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run_until(deadline); });
    io.run_until(deadline);
    for (auto& t : pool) t.join();
    std::lock_guard lock(mu);
    if (over || std::chrono::steady_clock::now() >= deadline) break;
    std::cerr << "run_on: the context stopped by itself before the coroutine ended; running it again\n";
    io.restart();
  }
  waiter.join();
  if (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not end within " << limit.count() << " s";
    throw std::runtime_error("timed out");
  }
  return ended.get();
}

// On a context made for the call and dropped after it.
template <class T>
T run_on(int threads, boost::asio::awaitable<T> main, std::chrono::seconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context io(threads);
  return run_on(io, threads, std::move(main), limit);
}

}  // namespace ombrel_test
