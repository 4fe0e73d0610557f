// A view's frame queue: made by the client connection for each attach; the
// session puts finished output frames and event texts into it without ever
// waiting, and never closes it.
//
// The queue is bounded by bytes, not by a count of items. Each item counts
// its bytes and a fixed share for its bookkeeping, and what waits in the
// queue counts at most kViewQueueBytes: as much as 256 frames of the
// largest size. Programs write in pieces of any size (a full-screen program
// repaints in frames of a few KiB, an echo is a few bytes), so a burst of
// many small pieces fits as long as the client keeps up with the bytes, and
// only a client that really falls behind misses pieces. Memory per view
// stays bounded whatever the pieces' size.
//
// Beside the budget each queue has a small place aside, filled only when
// the queue is full and emptied into the queue by the receiver as soon as
// there is room (or handed out directly once the queue has ended):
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
#include "proto/frame.hpp"
#include "runner/pty/chunk.hpp"

namespace ombrel_runner::ws::conn {

struct ViewMessage {
  enum class Kind : std::uint8_t { Frame, Event };
  Kind kind = Kind::Frame;
  // A finished binary frame, shared between views, or one event's JSON text.
  Chunk bytes;
};

// What an item counts against the budget beside its bytes: its place in the
// queue and the shared buffer's own bookkeeping, so that a flood of tiny
// items is bounded too.
inline constexpr std::size_t kViewItemCost = 128;
inline std::size_t view_item_cost(const ViewMessage& m) { return m.bytes.size() + kViewItemCost; }

// The budget, in frames of the largest size, and in bytes.
inline constexpr std::size_t kViewQueueFrames = 256;
inline constexpr std::size_t kViewFrameCost = ombrel_proto::FRAME_MAX + kViewItemCost;
inline constexpr std::size_t kViewQueueBytes = kViewQueueFrames * kViewFrameCost;

namespace detail {

// What both ends share: the place aside and the bytes counted for what
// waits in the queue. The count is raised, under the lock, before an item
// enters the queue and lowered once the receiver took it, so it is never
// below what waits.
struct ViewAside {
  std::mutex mu;
  std::deque<ViewMessage> items;
  std::atomic<bool> any{false};
  std::atomic<std::size_t> held{0};
};

struct ViewQueueState {
  ombrel_config_common::async::QueueSender<ViewMessage> tx;
  std::shared_ptr<ViewAside> aside;
};

// Under the aside lock: queues the item when the budget has room for it;
// on `full` or `closed` the item is left as it was.
inline ombrel_config_common::async::TrySend put_counted(ViewQueueState& state, ViewAside& aside,
                                                        ViewMessage& m) {
  using ombrel_config_common::async::TrySend;
  const std::size_t cost = view_item_cost(m);
  if (aside.held.load(std::memory_order_acquire) + cost > kViewQueueBytes)
    return state.tx.is_closed() ? TrySend::closed : TrySend::full;
  aside.held.fetch_add(cost, std::memory_order_acq_rel);
  const TrySend r = state.tx.try_send(std::move(m));
  if (r != TrySend::sent) aside.held.fetch_sub(cost, std::memory_order_acq_rel);
  return r;
}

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
    return detail::put_counted(*s_, aside, m);
  }

  // An output frame. `sent`: queued or kept aside, nothing missed; `full`:
  // kept aside as the newest piece in place of an older one, which the view
  // misses; `closed`: the view went away.
  TrySend offer_frame(ViewMessage&& m) {
    auto& aside = *s_->aside;
    std::lock_guard lock(aside.mu);
    if (aside.items.empty()) {
      const TrySend r = detail::put_counted(*s_, aside, m);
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
      const TrySend r = detail::put_counted(*s_, aside, m);
      if (r != TrySend::full) return r;
    } else if (s_->tx.is_closed()) {
      return TrySend::closed;
    }
    keep(aside, std::move(m));
    return TrySend::sent;
  }

  bool is_closed() const { return !s_ || s_->tx.is_closed(); }
  // Room left now, in frames of the largest size (kViewQueueFrames when the
  // queue is empty); none while something waits aside or once closed.
  std::size_t free_slots() const {
    if (s_->aside->any.load(std::memory_order_acquire) || s_->tx.is_closed()) return 0;
    const std::size_t held = s_->aside->held.load(std::memory_order_acquire);
    return held >= kViewQueueBytes ? 0 : (kViewQueueBytes - held) / kViewFrameCost;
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
    auto m = taken(rx_.try_receive());
    if (!aside_ || !aside_->any.load(std::memory_order_acquire)) return m;
    std::lock_guard lock(aside_->mu);
    refill();
    if (!m) m = taken(rx_.try_receive());
    // With the session's end gone nothing refills: what is aside comes
    // straight after the queue.
    if (!m && !aside_->items.empty()) m = pop_aside();
    return m;
  }

  // The next item, waiting for one; none once the session's end is gone and
  // everything was received.
  boost::asio::awaitable<std::optional<ViewMessage>> receive() {
    if (auto m = try_receive()) co_return m;
    auto m = taken(co_await rx_.receive());
    if (m) {
      if (aside_ && aside_->any.load(std::memory_order_acquire)) {
        std::lock_guard lock(aside_->mu);
        refill();
      }
      co_return m;
    }
    co_return try_receive();
  }

  // Items waiting in the queue (not aside), and the bytes counted for them.
  std::size_t size() const { return rx_.size(); }
  std::size_t held_bytes() const { return aside_ ? aside_->held.load(std::memory_order_acquire) : 0; }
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
  // An item taken off the queue no longer counts.
  std::optional<ViewMessage> taken(std::optional<ViewMessage> m) {
    if (m && aside_) aside_->held.fetch_sub(view_item_cost(*m), std::memory_order_acq_rel);
    return m;
  }
  // Under the aside lock: moves what is aside into the queue while the
  // budget has room.
  void refill() {
    auto state = state_.lock();
    if (!state) return;
    while (!aside_->items.empty()) {
      if (detail::put_counted(*state, *aside_, aside_->items.front()) != ombrel_config_common::async::TrySend::sent)
        break;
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
  // The budget alone bounds the queue: it admits at most this many items.
  // The session offers a frame on an I/O thread; the view's forwarder, woken
  // for it, goes on on that same thread once the session's step is done
  // (when the connection's strand is free) rather than on another thread
  // woken for it.
  auto [tx, rx] = ombrel_config_common::async::make_queue<ViewMessage>(kViewQueueBytes / kViewItemCost,
                                                                       ombrel_config_common::async::Wake::defer);
  auto aside = std::make_shared<detail::ViewAside>();
  auto state = std::make_shared<detail::ViewQueueState>(detail::ViewQueueState{std::move(tx), aside});
  ViewQueueReceiver receiver(std::move(rx), aside, state);
  return {ViewQueue(std::move(state)), std::move(receiver)};
}

}  // namespace ombrel_runner::ws::conn
