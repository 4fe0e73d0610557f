#include "hub/control/bus.hpp"

namespace ombrel_hub_engine::control {

namespace async = ombrel_config_common::async;

ControlBus::ControlBus()
    : tx_(std::make_shared<async::BroadcastSender<Item>>(async::make_broadcast<Item>(kRing))) {}

void ControlBus::send(ControlEvent event) const {
  // Nobody listening: the event would be dropped; skip building its value.
  if (tx_->receiver_count() == 0) return;
  tx_->send(std::make_shared<const ControlEvent>(std::move(event)));
}

ControlBus::Receiver ControlBus::subscribe() const { return tx_->subscribe(); }

std::size_t ControlBus::subscriber_count() const { return tx_->receiver_count(); }

}  // namespace ombrel_hub_engine::control
