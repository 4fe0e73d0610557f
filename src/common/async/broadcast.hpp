// A broadcast channel with a fixed number of slots.
//
// Every receiver sees every message sent after it subscribed, in order.
// Senders never wait: a new message takes the oldest slot. A receiver that
// falls so far behind that its next message was overwritten learns how many
// it missed (a "lagged" result) and then goes on from the oldest message
// still kept. The channel closes when close() is called or the last sender
// is destroyed; receivers first get what was sent before, then "closed".
// Messages are copied to each receiver; a message stays in its slot until a
// newer one overwrites it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/async/detail/waiter.hpp"

namespace ombrel_config_common::async {

template <class T>
struct BroadcastResult {
  enum class Kind { message, lagged, closed };
  Kind kind = Kind::closed;
  std::optional<T> message;  // set for Kind::message
  std::uint64_t missed = 0;  // set for Kind::lagged: messages lost by this receiver

  static BroadcastResult of(T value) { return {Kind::message, std::move(value), 0}; }
  static BroadcastResult lagged_by(std::uint64_t n) { return {Kind::lagged, std::nullopt, n}; }
  static BroadcastResult end() { return {}; }
};

namespace detail {

template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t n) : slots(n) {}

  struct Parked {
    std::shared_ptr<Waiter<BroadcastResult<T>>> waiter;
    std::uint64_t* pos;  // the receiver's next position
  };

  std::mutex mu;
  std::vector<std::optional<T>> slots;  // message p lives in slots[p % size]
  std::uint64_t next = 0;               // position of the next message sent
  std::size_t receivers = 0;
  bool closed = false;
  std::atomic<std::size_t> senders{0};
  std::vector<Parked> parked;

  void unpark(Waiter<BroadcastResult<T>>& w) {
    auto it = std::find_if(parked.begin(), parked.end(),
                           [&](const Parked& p) { return p.waiter.get() == &w; });
    if (it != parked.end()) parked.erase(it);
  }

  // Under mu: what the receiver at `pos` gets now; nullopt when it must wait.
  std::optional<BroadcastResult<T>> take(std::uint64_t& pos) {
    const std::uint64_t oldest = next > slots.size() ? next - slots.size() : 0;
    if (pos < oldest) {
      const std::uint64_t missed = oldest - pos;
      pos = oldest;
      return BroadcastResult<T>::lagged_by(missed);
    }
    if (pos < next) return BroadcastResult<T>::of(*slots[pos++ % slots.size()]);
    if (closed) return BroadcastResult<T>::end();
    return std::nullopt;
  }

  // Under mu: completes every parked receiver that can go on (all of them,
  // after a send or a close); returns them to complete after unlocking.
  std::vector<std::pair<std::shared_ptr<Waiter<BroadcastResult<T>>>, BroadcastResult<T>>>
  release_parked() {
    std::vector<std::pair<std::shared_ptr<Waiter<BroadcastResult<T>>>, BroadcastResult<T>>> out;
    out.reserve(parked.size());
    for (auto& p : parked) {
      p.waiter->parked = false;
      out.emplace_back(std::move(p.waiter), *take(*p.pos));
    }
    parked.clear();
    return out;
  }

  void close() {
    decltype(release_parked()) woken;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      woken = release_parked();
    }
    for (auto& [w, r] : woken) w->complete({}, std::move(r));
  }
};

}  // namespace detail

template <class T>
class BroadcastSender;

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), pos_(std::move(other.pos_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
      pos_ = std::move(other.pos_);
    }
    return *this;
  }
  ~BroadcastReceiver() { reset(); }

  // The next message, "lagged by N", or "closed" once the channel is closed
  // and every message sent before has been received.
  asio::awaitable<BroadcastResult<T>> receive() {
    return detail::initiate<BroadcastResult<T>>(
        [](auto handler, std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t* pos) {
      std::optional<BroadcastResult<T>> result;
      {
        std::lock_guard lock(core->mu);
        result = core->take(*pos);
        if (!result) {
          core->parked.push_back(
              {detail::park<BroadcastResult<T>>(std::move(handler), core), pos});
          return;
        }
      }
      detail::post_result(std::move(handler), detail::error_code{}, std::move(*result));
        },
        core_, pos_.get());
  }

  // What receive() would give now, or nullopt when it would wait.
  std::optional<BroadcastResult<T>> try_receive() {
    std::lock_guard lock(core_->mu);
    return core_->take(*pos_);
  }

  // Messages sent but not yet received by this receiver (lost ones included).
  std::uint64_t pending() const {
    std::lock_guard lock(core_->mu);
    return core_->next - *pos_;
  }
  explicit operator bool() const { return core_ != nullptr; }

  void reset() {
    if (!core_) return;
    std::vector<std::shared_ptr<detail::Waiter<BroadcastResult<T>>>> ended;
    {
      std::lock_guard lock(core_->mu);
      --core_->receivers;
      // A receive still pending on this receiver ends as closed.
      auto& parked = core_->parked;
      for (auto it = parked.begin(); it != parked.end();) {
        if (it->pos == pos_.get()) {
          it->waiter->parked = false;
          ended.push_back(std::move(it->waiter));
          it = parked.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : ended) w->complete({}, BroadcastResult<T>::end());
    core_.reset();
    pos_.reset();
  }

 private:
  friend class BroadcastSender<T>;

  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t pos)
      : core_(std::move(core)), pos_(std::make_unique<std::uint64_t>(pos)) {}

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  // On the heap so a pending receive can advance it even if this object moves.
  std::unique_ptr<std::uint64_t> pos_;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() { reset(); }

  // Sends to every current receiver without waiting. Returns how many
  // receivers there were; with none (or closed) the message is dropped.
  std::size_t send(T value) {
    decltype(core_->release_parked()) woken;
    std::optional<T> overwritten;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(core_->mu);
      if (core_->closed || core_->receivers == 0) return 0;
      auto& slot = core_->slots[core_->next++ % core_->slots.size()];
      overwritten.swap(slot);
      slot.emplace(std::move(value));
      receivers = core_->receivers;
      if (!core_->parked.empty()) woken = core_->release_parked();
    }
    for (auto& [w, r] : woken) w->complete({}, std::move(r));
    return receivers;
  }

  // A receiver that starts with the next message sent.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(core_->mu);
    ++core_->receivers;
    return BroadcastReceiver<T>(core_, core_->next);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mu);
    return core_->receivers;
  }
  void close() { core_->close(); }
  explicit operator bool() const { return core_ != nullptr; }

  void reset() {
    if (core_ && core_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) core_->close();
    core_.reset();
  }

 private:
  template <class U>
  friend BroadcastSender<U> make_broadcast(std::size_t);

  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    core_->senders.fetch_add(1, std::memory_order_relaxed);
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// A broadcast channel keeping the last `slots` messages (0 counts as 1).
// Receivers come from subscribe().
template <class T>
BroadcastSender<T> make_broadcast(std::size_t slots) {
  return BroadcastSender<T>(
      std::make_shared<detail::BroadcastCore<T>>(std::max<std::size_t>(slots, 1)));
}

}  // namespace ombrel_config_common::async
