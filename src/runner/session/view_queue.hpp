// A view's frame queue: made by the client connection for each attach; the
// session puts finished output frames and event texts into it without ever
// waiting, and never closes it.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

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

using ViewQueue = ombrel_config_common::async::QueueSender<ViewMessage>;
using ViewQueueReceiver = ombrel_config_common::async::QueueReceiver<ViewMessage>;

inline std::pair<ViewQueue, ViewQueueReceiver> make_view_queue() {
  return ombrel_config_common::async::make_queue<ViewMessage>(kViewQueueSlots);
}

}  // namespace ombrel_runner::ws::conn
