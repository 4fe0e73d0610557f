// Counts the bytes of one download and publishes them as a "downloading"
// status: the first chunk at once, then at most once per 150 ms of
// monotonic time. Lock order: the total's lock, then the `Updates` lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "client_core/update/state.hpp"

namespace ombrel_client_core::update {

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kEvery{150};

  Progress(App app, Updates* updates, std::string version, Clock clock = [] { return std::chrono::steady_clock::now(); });

  void chunk(std::uint64_t length, std::optional<std::uint64_t> content_length);
  void publish(std::uint64_t downloaded);
  std::uint64_t downloaded() const { return downloaded_.load(std::memory_order_relaxed); }

 private:
  App app_;
  Updates* updates_;
  std::string version_;
  Clock clock_;
  std::mutex total_lock_;
  std::optional<std::uint64_t> total_;
  std::mutex publish_lock_;
  std::chrono::steady_clock::time_point last_publish_;
  std::atomic<std::uint64_t> downloaded_{0};
};

}  // namespace ombrel_client_core::update
