/*
 * Keeps the lock state in a core owned jointly by the mutex and its guards, so a guard can outlive
 * the mutex. lock() takes a free lock or queues its handler. Releasing a guard calls the core's
 * unlock(), which serves that queue.
 */
#include "common/async/mutex.hpp"

namespace ombrel_config_common::async {
namespace detail {

struct MutexCore : std::enable_shared_from_this<MutexCore> {
  using Guard = AsyncMutex::Guard;

  std::mutex mu;
  // Stays true through a handover, so try_lock() fails even before the next holder has resumed.
  bool locked = false;
  std::deque<std::shared_ptr<Waiter<Guard>>> waiters;

  void unpark(Waiter<Guard>& w) { erase_waiter(waiters, w); }

  void unlock() {
    std::shared_ptr<Waiter<Guard>> next;
    {
      std::lock_guard lock(mu);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
      // Cleared under mu, so a cancellation arriving later cannot complete the waiter a second
      // time.
      next->parked = false;
    }
    // The lock passes to the first waiter without being released.
    next->complete({}, Guard(shared_from_this()));
  }
};

}  // namespace detail

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Without this, overwriting core_ would leave the mutex held so far locked for good.
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // Emptying core_ first makes a repeated unlock(), or the destructor after it, do nothing.
  if (auto core = std::move(core_)) core->unlock();
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::MutexCore>()) {}

AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  return detail::initiate<Guard>([](auto handler, std::shared_ptr<detail::MutexCore> core) {
    {
      std::lock_guard lock(core->mu);
      if (core->locked) {
        core->waiters.push_back(detail::park<Guard>(std::move(handler), core));
        return;
      }
      core->locked = true;
    }
    detail::post_result(std::move(handler), detail::error_code{}, Guard(core));
  }, core_);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(core_->mu);
  if (core_->locked) return Guard();
  core_->locked = true;
  return Guard(core_);
}

}  // namespace ombrel_config_common::async
