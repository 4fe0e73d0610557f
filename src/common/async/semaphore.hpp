// A counting semaphore for coroutines, with timed acquisition and close.
//
// Permits go to waiters in the order they asked; a released permit is handed
// straight to the first waiter. A permit is an RAII object that may move to
// another thread (for example into a job on the blocking pool) and is given
// back when it is destroyed. After close() every waiting and later
// acquisition gets no permit; permits already held stay valid.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "common/async/detail/waiter.hpp"

namespace ombrel_config_common::async {

namespace detail {
struct SemaphoreCore;
}

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept : core_(std::move(other.core_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }
  void release();
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class Semaphore;
  friend struct detail::SemaphoreCore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SemaphoreCore> core_;
};

class Semaphore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // A permit, waiting as long as it takes; nullopt when the semaphore is
  // closed.
  asio::awaitable<std::optional<SemaphorePermit>> acquire();
  // A permit, waiting at most until the deadline; nullopt on time-out or
  // when closed.
  asio::awaitable<std::optional<SemaphorePermit>> acquire_until(Clock::time_point deadline);
  asio::awaitable<std::optional<SemaphorePermit>> acquire_for(Clock::duration timeout) {
    return acquire_until(Clock::now() + timeout);
  }
  // A permit if one is free now.
  std::optional<SemaphorePermit> try_acquire();

  void close();
  bool is_closed() const;
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace ombrel_config_common::async
