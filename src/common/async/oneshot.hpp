// A one-shot result: one sender puts one value, one receiver awaits it.
//
// The sender may live on any thread (a plain worker thread, a job on the
// blocking pool). A sender destroyed without sending ends the wait with no
// value; a send whose receiver is gone reports false and drops the value.
#pragma once

#include <optional>

#include "common/async/detail/waiter.hpp"

namespace ombrel_config_common::async {

namespace detail {

template <class T>
struct OneshotCore {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent, or gone without sending
  bool receiver_gone = false;
  std::shared_ptr<Waiter<std::optional<T>>> waiter;

  void unpark(Waiter<std::optional<T>>&) { waiter.reset(); }

  // Ends the sender's part, with or without a value.
  bool finish(std::optional<T>&& v) {
    std::shared_ptr<Waiter<std::optional<T>>> woken;
    {
      std::lock_guard lock(mu);
      if (sender_done) return false;
      sender_done = true;
      if (receiver_gone) return false;
      if (waiter) {
        woken = std::move(waiter);
        woken->parked = false;
      } else {
        value = std::move(v);
        return true;
      }
    }
    const bool sent = v.has_value();
    woken->complete({}, std::move(v));
    return sent;
  }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotSender() { reset(); }

  // Delivers the value. False when the receiver is gone or a value was
  // already sent; the value is then dropped.
  bool send(T value) {
    if (!core_) return false;
    auto core = std::move(core_);
    return core->finish(std::optional<T>(std::move(value)));
  }
  // Whether the receiver is gone (a send would be dropped).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->receiver_gone;
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Drops the sender without a value: the receiver gets nullopt.
  void reset() {
    if (auto core = std::move(core_)) core->finish(std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { reset(); }

  // The value, waiting for it; nullopt when the sender went away without
  // sending (or the value was already received).
  asio::awaitable<std::optional<T>> receive() {
    return detail::initiate<std::optional<T>>(
        [](auto handler, std::shared_ptr<detail::OneshotCore<T>> core) {
          std::optional<T> result;
          {
            std::lock_guard lock(core->mu);
            if (!core->sender_done && !core->waiter) {
              core->waiter = detail::park<std::optional<T>>(std::move(handler), core);
              return;
            }
            result.swap(core->value);
          }
          detail::post_result(std::move(handler), detail::error_code{}, std::move(result));
        },
        core_);
  }

  // The value if it has arrived.
  std::optional<T> try_receive() {
    std::lock_guard lock(core_->mu);
    return std::exchange(core_->value, std::nullopt);
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Drops the receiver: later sends report false.
  void reset() {
    if (!core_) return;
    std::optional<T> dropped;
    std::shared_ptr<detail::Waiter<std::optional<T>>> pending;
    {
      std::lock_guard lock(core_->mu);
      core_->receiver_gone = true;
      dropped.swap(core_->value);
      if (core_->waiter) {
        pending = std::move(core_->waiter);
        pending->parked = false;
      }
    }
    if (pending) pending->complete({}, std::nullopt);
    core_.reset();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace ombrel_config_common::async
