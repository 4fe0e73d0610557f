// The session task's wake signal: a ring is never lost, whatever the wait
// before it ended by.
#include <gtest/gtest.h>

#include <thread>

#include "runner/pty/doorbell.hpp"
#include "support.hpp"

namespace ombrel_runner {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A wait that ended by its deadline cancels its receive; a ring made before
// the next wait begins must still end that wait.
TEST(Doorbell, ARingAfterAWaitThatTimedOutIsKept) {
  test::run_async<int>(
      []() -> asio::awaitable<int> {
        Doorbell bell(co_await asio::this_coro::executor);
        for (int round = 0; round < 20; ++round) {
          co_await bell.wait(std::chrono::steady_clock::now() + 1ms);
          std::thread([&] { bell.ring(); }).join();
          co_await bell.wait();
        }
        co_return 0;
      },
      2, 30s);
}

// A ring while the task waits, from another thread, with and without a
// deadline far off.
TEST(Doorbell, ARingEndsAWaitingTask) {
  test::run_async<int>(
      []() -> asio::awaitable<int> {
        Doorbell bell(co_await asio::this_coro::executor);
        for (int round = 0; round < 20; ++round) {
          std::thread ringer([&] {
            std::this_thread::yield();
            bell.ring();
          });
          if (round % 2)
            co_await bell.wait();
          else
            co_await bell.wait(std::chrono::steady_clock::now() + 1h);
          ringer.join();
        }
        co_return 0;
      },
      2, 30s);
}

}  // namespace
}  // namespace ombrel_runner
