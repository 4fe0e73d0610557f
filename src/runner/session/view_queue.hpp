// A view's frame queue: made by the client connection for each attach; the
// session puts finished output frames and event texts into it without ever
// waiting, and never closes it.
//
// Beside the 256 slots each queue has a small place aside, filled only when
// the queue is full and emptied into the queue by the receiver as soon as a
// slot frees (or handed out directly once the queue has ended):
//   - the end of a session (its `exit` and the final `status`) is kept
//     there rather than lost, so a flooded view still learns the session
//     ended, after the output that came before it;
//   - the newest output piece that did not fit is kept there, each newer one
//     replacing it, so a view that missed pieces always gets at least the
//     newest one and sees the gap in the sequence numbers, even when the
//     program goes quiet right after.
// While something waits aside, later items go aside too (or are lost, for
// ordinary events), so nothing overtakes what is kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/queue.hpp"
#include "runner/pty/chunk.hpp"

namespace ombrel_runner::ws::conn {

inline constexpr std::size_t kViewQueueSlots = 256;

struct ViewMessage {
  enum class Kind : std::uint8_t { Frame, Event };
  Kind kind = Kind::Frame;
  // A finished binary frame, shared between views, or one event's JSON text.
  Chunk bytes;
};

namespace detail {

struct ViewAside {
  std::mutex mu;
  std::deque<ViewMessage> items;
  std::atomic<bool> any{false};
};

struct ViewQueueState {
  ombrel_config_common::async::QueueSender<ViewMessage> tx;
  std::shared_ptr<ViewAside> aside;
};

}  // namespace detail

// The session's end of a view's queue; copies share it. The queue closes
// when the last copy goes.
class ViewQueue {
 public:
  using TrySend = ombrel_config_common::async::TrySend;

  ViewQueue() = default;
  explicit ViewQueue(std::shared_ptr<detail::ViewQueueState> state) : s_(std::move(state)) {}

  // An ordinary item (an event, a replayed frame): queued when there is room
  // and nothing waits aside; otherwise lost (full) or refused (closed).
  TrySend try_send(ViewMessage&& m) {
    auto& aside = *s_->aside;
    std::lock_guard lock(aside.mu);
    if (!aside.items.empty()) return s_->tx.is_closed() ? TrySend::closed : TrySend::full;
    return s_->tx.try_send(std::move(m));
  }

  // An output frame. `sent`: queued or kept aside, nothing missed; `full`:
  // kept aside as the newest piece in place of an older one, which the view
  // misses; `closed`: the view went away.
  TrySend offer_frame(ViewMessage&& m) {
    auto& aside = *s_->aside;
    std::lock_guard lock(aside.mu);
    if (aside.items.empty()) {
      const TrySend r = s_->tx.try_send(std::move(m));
      if (r != TrySend::full) return r;
      keep(aside, std::move(m));
      return TrySend::sent;
    }
    if (s_->tx.is_closed()) return TrySend::closed;
    if (aside.items.back().kind == ViewMessage::Kind::Frame) {
      aside.items.back() = std::move(m);
      return TrySend::full;
    }
    keep(aside, std::move(m));
    return TrySend::sent;
  }

  // An item that must reach the view: kept aside when the queue is full.
  TrySend send_kept(ViewMessage&& m) {
    auto& aside = *s_->aside;
    std::lock_guard lock(aside.mu);
    if (aside.items.empty()) {
      const TrySend r = s_->tx.try_send(std::move(m));
      if (r != TrySend::full) return r;
    } else if (s_->tx.is_closed()) {
      return TrySend::closed;
    }
    keep(aside, std::move(m));
    return TrySend::sent;
  }

  bool is_closed() const { return !s_ || s_->tx.is_closed(); }
  std::size_t capacity() const { return s_->tx.capacity(); }
  // Room left now; none while something waits aside.
  std::size_t free_slots() const {
    if (s_->aside->any.load(std::memory_order_acquire)) return 0;
    return s_->tx.free_slots();
  }
  explicit operator bool() const { return s_ != nullptr; }
  void reset() { s_.reset(); }

 private:
  static void keep(detail::ViewAside& aside, ViewMessage&& m) {
    aside.items.push_back(std::move(m));
    aside.any.store(true, std::memory_order_release);
  }
  std::shared_ptr<detail::ViewQueueState> s_;
};

// The connection's end of a view's queue: what was queued, then what was
// kept aside, in the order the session offered it.
class ViewQueueReceiver {
 public:
  ViewQueueReceiver() = default;
  ViewQueueReceiver(ombrel_config_common::async::QueueReceiver<ViewMessage> rx,
                    std::shared_ptr<detail::ViewAside> aside, std::weak_ptr<detail::ViewQueueState> state)
      : rx_(std::move(rx)), aside_(std::move(aside)), state_(std::move(state)) {}

  std::optional<ViewMessage> try_receive() {
    // The connection may let go of a view while its forwarder waits here.
    if (!rx_) return std::nullopt;
    auto m = rx_.try_receive();
    if (!aside_ || !aside_->any.load(std::memory_order_acquire)) return m;
    std::lock_guard lock(aside_->mu);
    refill();
    if (!m) m = rx_.try_receive();
    // With the session's end gone nothing refills: what is aside comes
    // straight after the queue.
    if (!m && !aside_->items.empty()) m = pop_aside();
    return m;
  }

  // The next item, waiting for one; none once the session's end is gone and
  // everything was received.
  boost::asio::awaitable<std::optional<ViewMessage>> receive() {
    if (auto m = try_receive()) co_return m;
    auto m = co_await rx_.receive();
    if (m) {
      if (aside_ && aside_->any.load(std::memory_order_acquire)) {
        std::lock_guard lock(aside_->mu);
        refill();
      }
      co_return m;
    }
    co_return try_receive();
  }

  std::size_t size() const { return rx_.size(); }
  explicit operator bool() const { return static_cast<bool>(rx_); }
  void reset() {
    rx_.reset();
    if (aside_) {
      std::lock_guard lock(aside_->mu);
      aside_->items.clear();
      aside_->any.store(false, std::memory_order_release);
    }
    aside_.reset();
  }

 private:
  // Under the aside lock: moves what is aside into the queue while it has
  // room.
  void refill() {
    auto state = state_.lock();
    if (!state) return;
    while (!aside_->items.empty()) {
      if (state->tx.try_send(std::move(aside_->items.front())) != ombrel_config_common::async::TrySend::sent) break;
      aside_->items.pop_front();
    }
    if (aside_->items.empty()) aside_->any.store(false, std::memory_order_release);
  }
  std::optional<ViewMessage> pop_aside() {
    std::optional<ViewMessage> m(std::move(aside_->items.front()));
    aside_->items.pop_front();
    if (aside_->items.empty()) aside_->any.store(false, std::memory_order_release);
    return m;
  }

  ombrel_config_common::async::QueueReceiver<ViewMessage> rx_;
  std::shared_ptr<detail::ViewAside> aside_;
  std::weak_ptr<detail::ViewQueueState> state_;
};

inline std::pair<ViewQueue, ViewQueueReceiver> make_view_queue() {
  auto [tx, rx] = ombrel_config_common::async::make_queue<ViewMessage>(kViewQueueSlots);
  auto aside = std::make_shared<detail::ViewAside>();
  auto state = std::make_shared<detail::ViewQueueState>(detail::ViewQueueState{std::move(tx), aside});
  ViewQueueReceiver receiver(std::move(rx), aside, state);
  return {ViewQueue(std::move(state)), std::move(receiver)};
}

}  // namespace ombrel_runner::ws::conn
