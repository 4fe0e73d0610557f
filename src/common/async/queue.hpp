// A bounded multi-producer queue for coroutines.
//
// Unlike Asio's channels, closing does not drop what is queued: the receiver
// drains every item sent before the close and only then sees the end. The
// queue closes when close() is called on either end or when the last sender
// is destroyed; destroying the receiver closes it and drops what is queued,
// and senders then see "closed". A sender blocked for room keeps its place:
// blocked senders are served in the order they arrived, and their items
// enter the queue in that order. A receiver woken by a send is posted to its
// executor, or deferred when the queue was made with Wake::defer.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "common/async/detail/waiter.hpp"

namespace ombrel_config_common::async {

enum class TrySend { sent, full, closed };

namespace detail {

template <class T>
struct QueueCore {
  QueueCore(std::size_t cap, Wake w) : capacity(cap), wake(w) {}

  struct BlockedSend {
    T value;
    std::shared_ptr<Waiter<bool>> waiter;
  };

  std::mutex mu;
  const std::size_t capacity;
  // How a sender hands an item to a waiting receiver.
  const Wake wake;
  std::deque<T> items;
  bool closed = false;
  std::atomic<std::size_t> senders{0};
  std::deque<std::shared_ptr<Waiter<std::optional<T>>>> receivers;
  std::deque<BlockedSend> blocked;

  void unpark(Waiter<std::optional<T>>& w) { erase_waiter(receivers, w); }
  void unpark(Waiter<bool>& w) {
    auto it = std::find_if(blocked.begin(), blocked.end(),
                           [&](const BlockedSend& b) { return b.waiter.get() == &w; });
    if (it != blocked.end()) blocked.erase(it);
  }

  // Under mu, with a free place or a waiting receiver. A waiting receiver
  // (the queue is then empty) gets the item directly: it is returned, to be
  // completed with `value` after unlocking.
  std::shared_ptr<Waiter<std::optional<T>>> put(T& value) {
    if (!receivers.empty()) {
      auto r = std::move(receivers.front());
      receivers.pop_front();
      r->parked = false;
      return r;
    }
    items.push_back(std::move(value));
    return nullptr;
  }

  // Closes; `drop` also discards the queued items (the receiver is gone).
  void close(bool drop) {
    std::deque<T> dropped;
    std::deque<BlockedSend> refused;
    std::deque<std::shared_ptr<Waiter<std::optional<T>>>> ended;
    {
      std::lock_guard lock(mu);
      closed = true;
      if (drop) dropped.swap(items);
      refused.swap(blocked);
      if (items.empty()) ended.swap(receivers);
      for (auto& b : refused) b.waiter->parked = false;
      for (auto& r : ended) r->parked = false;
    }
    for (auto& b : refused) b.waiter->complete({}, false);
    for (auto& r : ended) r->complete({}, std::nullopt);
  }
};

}  // namespace detail

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

// A queue holding at most `capacity` items (0 counts as 1).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity, Wake wake = Wake::post);

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& other) : core_(other.core_) {
    if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // Queues the item when there is room now. On full or closed the argument
  // is left as it was.
  TrySend try_send(T&& value) {
    std::shared_ptr<detail::Waiter<std::optional<T>>> woken;
    {
      std::lock_guard lock(core_->mu);
      if (core_->closed) return TrySend::closed;
      if (core_->items.size() >= core_->capacity || !core_->blocked.empty()) return TrySend::full;
      woken = core_->put(value);
    }
    if (woken) woken->complete({}, std::optional<T>(std::move(value)), core_->wake);
    return TrySend::sent;
  }
  TrySend try_send(const T& value) {
    T copy(value);
    return try_send(std::move(copy));
  }

  // Queues the item, waiting for room. False when the queue is closed (now
  // or while waiting); the item is then dropped.
  asio::awaitable<bool> send(T value) {
    return detail::initiate<bool>(
        [](auto handler, std::shared_ptr<detail::QueueCore<T>> core, T value) {
          std::shared_ptr<detail::Waiter<std::optional<T>>> woken;
          bool result = false;
          {
            std::lock_guard lock(core->mu);
            if (!core->closed && core->items.size() >= core->capacity) {
              core->blocked.push_back(
                  {std::move(value), detail::park<bool>(std::move(handler), core)});
              return;
            }
            if (!core->closed) {
              woken = core->put(value);
              result = true;
            }
          }
          if (woken) woken->complete({}, std::optional<T>(std::move(value)), core->wake);
          detail::post_result(std::move(handler), detail::error_code{}, result);
        },
        core_, std::move(value));
  }

  // Ends the queue for every sender; the receiver drains what is queued.
  void close() { core_->close(false); }
  bool is_closed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed;
  }
  std::size_t capacity() const { return core_->capacity; }
  // Room left now: the capacity less what is queued (0 once closed).
  std::size_t free_slots() const {
    std::lock_guard lock(core_->mu);
    if (core_->closed || core_->items.size() >= core_->capacity) return 0;
    return core_->capacity - core_->items.size();
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Drops this sender now (the last one closes the queue).
  void reset() {
    if (core_ && core_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) core_->close(false);
    core_.reset();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t, Wake);

  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {
    core_->senders.fetch_add(1, std::memory_order_relaxed);
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~QueueReceiver() { reset(); }

  // The next item, waiting for one; nullopt once the queue is closed and
  // everything sent before the close has been received.
  asio::awaitable<std::optional<T>> receive() {
    return detail::initiate<std::optional<T>>([](auto handler,
                                                 std::shared_ptr<detail::QueueCore<T>> core) {
      std::optional<T> item;
      std::shared_ptr<detail::Waiter<bool>> unblocked;
      {
        std::lock_guard lock(core->mu);
        if (core->items.empty() && !core->closed) {
          core->receivers.push_back(detail::park<std::optional<T>>(std::move(handler), core));
          return;
        }
        if (!core->items.empty()) item = take(*core, unblocked);
      }
      if (unblocked) unblocked->complete({}, true);
      detail::post_result(std::move(handler), detail::error_code{}, std::move(item));
    }, core_);
  }

  // An item if one is queued now.
  std::optional<T> try_receive() {
    std::optional<T> item;
    std::shared_ptr<detail::Waiter<bool>> unblocked;
    {
      std::lock_guard lock(core_->mu);
      if (!core_->items.empty()) item = take(*core_, unblocked);
    }
    if (unblocked) unblocked->complete({}, true);
    return item;
  }

  // Refuses further sends; what is queued can still be received.
  void close() { core_->close(false); }
  // Closed and nothing left to receive.
  bool is_finished() const {
    std::lock_guard lock(core_->mu);
    return core_->closed && core_->items.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(core_->mu);
    return core_->items.size();
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Drops the receiver now: closes the queue and discards what is queued.
  void reset() {
    if (core_) core_->close(true);
    core_.reset();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t, Wake);

  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  // Under mu: takes the front item and lets the first blocked sender in.
  static std::optional<T> take(detail::QueueCore<T>& core,
                               std::shared_ptr<detail::Waiter<bool>>& unblocked) {
    std::optional<T> item(std::move(core.items.front()));
    core.items.pop_front();
    if (!core.blocked.empty()) {
      auto& b = core.blocked.front();
      core.items.push_back(std::move(b.value));
      unblocked = std::move(b.waiter);
      unblocked->parked = false;
      core.blocked.pop_front();
    }
    return item;
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity, Wake wake) {
  auto core = std::make_shared<detail::QueueCore<T>>(std::max<std::size_t>(capacity, 1), wake);
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace ombrel_config_common::async
