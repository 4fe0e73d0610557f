// One wake signal for a session task that waits on several sources at once.
//
// Every source (the pseudo-terminal reader, the reaper, the command senders)
// puts its item into its own queue first and then rings; the task takes
// items only with non-waiting receives and, when none is ready, waits for
// the bell or its earliest deadline. A ring carries no data, so a ring lost
// to a deadline loses nothing: the task looks at every source after a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace ombrel_runner {

class Doorbell {
 public:
  explicit Doorbell(boost::asio::any_io_executor executor) : chan_(executor, 1) {}

  // Any thread. Never waits.
  void ring() {
    rung_.store(true, std::memory_order_release);
    chan_.try_send(boost::system::error_code{});
  }

  // Until the bell rings (at once when it rang since the last wait), or until
  // the deadline passes. One waiter at a time.
  boost::asio::awaitable<void> wait(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  boost::asio::any_io_executor executor() { return chan_.get_executor(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> chan_;
  // Set by every ring and taken by a wait. Boost 1.81's channel forgets its
  // buffer when a waiting receive is cancelled (as a deadline does): until
  // the next receive starts, its try_send drops the ring. The flag keeps
  // such a ring, and a wait looks at it after its receive has started.
  std::atomic<bool> rung_{false};
};

}  // namespace ombrel_runner
