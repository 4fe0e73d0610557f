// A watch cell: one writer keeps the latest value; any number of readers
// read it at any time and can wait for it to change.
//
// Each write bumps the cell's version. A receiver remembers the version it
// last saw; changed() returns at once when a newer one exists and otherwise
// waits for the next write. Intermediate values between two looks are not
// kept: readers see the latest. When the sender is destroyed the cell keeps
// its last value and changed() returns false from then on.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "common/async/detail/waiter.hpp"

namespace ombrel_config_common::async {

namespace detail {

template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}

  mutable std::shared_mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;  // the sender is gone
  std::vector<std::shared_ptr<Waiter<std::uint64_t>>> parked;

  void unpark(Waiter<std::uint64_t>& w) { erase_waiter(parked, w); }

  // Under an exclusive lock, after a change or the close: everyone waiting
  // goes on (with the new version, or 0 for closed).
  std::vector<std::shared_ptr<Waiter<std::uint64_t>>> release_parked() {
    for (auto& w : parked) w->parked = false;
    return std::exchange(parked, {});
  }
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

// Read access to the value under the cell's read lock. Keep it briefly and
// never across a co_await: the writer waits for it.
template <class T>
class WatchRef {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  template <class>
  friend class WatchSender;
  template <class>
  friend class WatchReceiver;
  WatchRef(std::shared_lock<std::shared_mutex> lock, const T* value)
      : lock_(std::move(lock)), value_(value) {}
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // A copy of the current value.
  T get() const {
    std::shared_lock lock(core_->mu);
    return core_->value;
  }
  WatchRef<T> borrow() const {
    std::shared_lock lock(core_->mu);
    return WatchRef<T>(std::move(lock), &core_->value);
  }
  // As borrow(), and marks the value seen.
  WatchRef<T> borrow_and_update() {
    std::shared_lock lock(core_->mu);
    seen_ = core_->version;
    return WatchRef<T>(std::move(lock), &core_->value);
  }
  // Whether a value newer than the last one seen exists.
  bool has_changed() const {
    std::shared_lock lock(core_->mu);
    return core_->version != seen_;
  }
  // Waits until a value newer than the last one seen exists and marks it
  // seen: true. False when the sender is gone and nothing newer came.
  asio::awaitable<bool> changed() {
    if (co_await wait_newer() == 0) co_return false;
    // Writes may have come between the wake-up and now: the newest is seen.
    std::shared_lock lock(core_->mu);
    seen_ = core_->version;
    co_return true;
  }
  // The version of the value last seen by this receiver.
  std::uint64_t seen_version() const { return seen_; }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class>
  friend class WatchSender;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
      : core_(std::move(core)), seen_(seen) {}

  asio::awaitable<std::uint64_t> wait_newer() {
    return detail::initiate<std::uint64_t>(
        [](auto handler, std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen) {
      std::uint64_t result = 0;
      {
        std::unique_lock lock(core->mu);
        if (core->version == seen && !core->closed) {
          core->parked.push_back(detail::park<std::uint64_t>(std::move(handler), core));
          return;
        }
        if (core->version != seen) result = core->version;
      }
      detail::post_result(std::move(handler), detail::error_code{}, result);
        },
        core_, seen_);
  }

  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~WatchSender() { reset(); }

  // Replaces the value and wakes every waiting receiver.
  void send(T value) {
    send_modify([&](T& v) { v = std::move(value); });
  }
  // Changes the value in place under the write lock, then wakes receivers.
  template <class F>
  void send_modify(F&& modify) {
    std::vector<std::shared_ptr<detail::Waiter<std::uint64_t>>> woken;
    std::uint64_t version;
    {
      std::unique_lock lock(core_->mu);
      modify(core_->value);
      version = ++core_->version;
      woken = core_->release_parked();
    }
    for (auto& w : woken) w->complete({}, version);
  }

  T get() const {
    std::shared_lock lock(core_->mu);
    return core_->value;
  }
  WatchRef<T> borrow() const {
    std::shared_lock lock(core_->mu);
    return WatchRef<T>(std::move(lock), &core_->value);
  }
  std::uint64_t version() const {
    std::shared_lock lock(core_->mu);
    return core_->version;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::shared_lock lock(core_->mu);
    return WatchReceiver<T>(core_, core_->version);
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Drops the writing end: waiting receivers get false.
  void reset() {
    if (!core_) return;
    std::vector<std::shared_ptr<detail::Waiter<std::uint64_t>>> woken;
    {
      std::unique_lock lock(core_->mu);
      core_->closed = true;
      woken = core_->release_parked();
    }
    for (auto& w : woken) w->complete({}, 0);
    core_.reset();
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::WatchCore<T>> core_;
};

// A watch cell holding `initial` (version 0); the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

}  // namespace ombrel_config_common::async
