// The moments something happened at (a callback ran, a pass was made),
// recorded from any thread and read while it goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace ombrel_runner::test {

class Moments {
 public:
  using Clock = std::chrono::steady_clock;

  void record() {
    std::lock_guard lock(mutex_);
    at_.push_back(Clock::now());
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return at_.size();
  }
  Clock::time_point nth(std::size_t i) {
    std::lock_guard lock(mutex_);
    return at_.at(i);
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> at_;
};

}  // namespace ombrel_runner::test
