// The hub-wide broadcast of control events: a ring of 256. Any task may
// send without waiting; each control session reads its own subscription.
// A subscriber sees only what is sent after it subscribed; with nobody
// subscribed an event is dropped; one that falls more than 256 events behind
// is told how many it lost, then reads on from the oldest event still held.
//
// Events travel as shared immutable values, so a large workspace document
// is not copied once per subscriber.
#pragma once

#include <cstddef>
#include <memory>

#include "common/async/broadcast.hpp"
#include "hub/control/protocol.hpp"

namespace ombrel_hub_engine::control {

class ControlBus {
 public:
  using Item = std::shared_ptr<const ControlEvent>;
  using Receiver = ombrel_config_common::async::BroadcastReceiver<Item>;
  using Received = ombrel_config_common::async::BroadcastResult<Item>;

  static constexpr std::size_t kRing = 256;

  // A bus with its ring and no subscriber. Copies share it.
  ControlBus();

  // Broadcasts one event; never waits, reports nothing.
  void send(ControlEvent event) const;
  // A receiving side positioned after the newest event.
  Receiver subscribe() const;
  std::size_t subscriber_count() const;

 private:
  // The sender is shared by every copy of the bus; send() only locks the
  // channel's own mutex, so calling it on one copy from many threads is safe.
  std::shared_ptr<ombrel_config_common::async::BroadcastSender<Item>> tx_;
};

}  // namespace ombrel_hub_engine::control
