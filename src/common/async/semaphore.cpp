/*
 * Keeps permits as a count plus a queue of parked waiters, both in a shared core guarded by one
 * mutex. An acquisition takes from the count or parks; release() hands its permit to the front
 * waiter or, with none, raises the count. Release, time-out and close settle a parked waiter
 * alike: they unqueue it and clear its parked flag under the lock, then complete it after
 * unlocking. Permits share ownership of the core, so they can outlive the Semaphore.
 */
#include "common/async/semaphore.hpp"

#include <boost/asio/this_coro.hpp>

namespace ombrel_config_common::async {
namespace detail {

struct SemaphoreCore : std::enable_shared_from_this<SemaphoreCore> {
  using Result = std::optional<SemaphorePermit>;

  explicit SemaphoreCore(std::size_t n) : available(n) {}

  std::mutex mu;
  std::size_t available;
  bool closed = false;
  // Non-empty only while available is 0 and closed is false: start() parks under just that
  // condition, release() raises the count only with no waiter, and close() empties the queue.
  std::deque<std::shared_ptr<Waiter<Result>>> waiters;

  void unpark(Waiter<Result>& w) { erase_waiter(waiters, w); }

  void release() {
    std::shared_ptr<Waiter<Result>> next;
    {
      std::lock_guard lock(mu);
      // With A holding the only permit and B parked, A's release leaves available at 0 and B owns
      // the permit; B's own release then raises it to 1.
      if (waiters.empty()) {
        ++available;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
      next->parked = false;
    }
    next->complete({}, SemaphorePermit(shared_from_this()));
  }

  // Ends a wait that ran out of time: the waiter gets no permit.
  void expire(const std::shared_ptr<Waiter<Result>>& w) {
    {
      std::lock_guard lock(mu);
      // A release or close may have taken the waiter first. Whoever clears parked under mu
      // completes it, so it is completed once.
      if (!w->parked) return;
      w->parked = false;
      unpark(*w);
    }
    w->complete({}, std::nullopt);
  }

  // Starts an acquisition. When it must wait and a timer is given, the
  // timer's wait starts before the lock is released, so the timer is not
  // touched here after the waiter can complete (and its coroutine end).
  template <class Handler>
  void start(Handler&& handler, asio::steady_timer* timer) {
    Result result;
    {
      std::lock_guard lock(mu);
      if (!closed && available == 0) {
        auto w = park<Result>(std::move(handler), shared_from_this());
        waiters.push_back(w);
        if (timer)
          timer->async_wait([weak = weak_from_this(), w = std::weak_ptr(w)](auto ec) {
            if (ec) return;
            auto core = weak.lock();
            auto waiting = w.lock();
            if (core && waiting) core->expire(waiting);
          });
        return;
      }
      if (!closed) {
        --available;
        result.emplace(SemaphorePermit(shared_from_this()));
      }
    }
    post_result(std::move(handler), error_code{}, std::move(result));
  }
};

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

void SemaphorePermit::release() {
  // Moving core_ into a local empties the permit first, so a second release or the destructor does
  // nothing, and the core stays alive through the call.
  if (auto core = std::move(core_)) core->release();
}

Semaphore::Semaphore(std::size_t permits)
    : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

Semaphore::~Semaphore() { close(); }

asio::awaitable<std::optional<SemaphorePermit>> Semaphore::acquire() {
  using Result = detail::SemaphoreCore::Result;
  return detail::initiate<Result>(
      [](auto handler, std::shared_ptr<detail::SemaphoreCore> core) {
        core->start(std::move(handler), nullptr);
      },
      core_);
}

asio::awaitable<std::optional<SemaphorePermit>> Semaphore::acquire_until(
    Clock::time_point deadline) {
  using Result = detail::SemaphoreCore::Result;
  // A free permit is granted even when the deadline has already passed. Otherwise start() looks at
  // the count again under the lock, since it may have changed in between.
  if (auto permit = try_acquire()) co_return permit;
  // The timer belongs to this coroutine: started, cancelled and destroyed
  // here only. Its handler holds no reference to it.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_return co_await detail::initiate<Result>(
      [](auto handler, std::shared_ptr<detail::SemaphoreCore> core, asio::steady_timer* timer) {
        core->start(std::move(handler), timer);
      },
      core_, &timer);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(core_->mu);
  if (core_->closed || core_->available == 0) return std::nullopt;
  --core_->available;
  return SemaphorePermit(core_);
}

void Semaphore::close() {
  std::deque<std::shared_ptr<detail::Waiter<detail::SemaphoreCore::Result>>> refused;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    refused.swap(core_->waiters);
    for (auto& w : refused) w->parked = false;
  }
  for (auto& w : refused) w->complete({}, std::nullopt);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(core_->mu);
  return core_->available;
}

}  // namespace ombrel_config_common::async
