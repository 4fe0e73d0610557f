// An asynchronous mutex: waiting for it suspends the coroutine, not the
// thread. Waiters get the lock in the order they asked for it; an unlock
// hands it straight to the first waiter, so no later arrival can overtake.
#pragma once

#include <memory>

#include "common/async/detail/waiter.hpp"

namespace ombrel_config_common::async {

namespace detail {
struct MutexCore;
}

class AsyncMutex {
 public:
  // Holds the lock until destroyed or unlock(). Movable, also to another
  // thread or coroutine.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return core_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    friend struct detail::MutexCore;
    explicit Guard(std::shared_ptr<detail::MutexCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::MutexCore> core_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  asio::awaitable<Guard> lock();
  // The lock if it is free now; an empty guard otherwise.
  Guard try_lock();

 private:
  std::shared_ptr<detail::MutexCore> core_;
};

}  // namespace ombrel_config_common::async
