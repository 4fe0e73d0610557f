// Session event fan-out: one event of a session to every view attached to
// it, without ever waiting. The event is written once; a view whose queue is
// full (its byte budget used up, or something kept aside waiting) or closed
// misses it, so one slow client never holds up a session or the other
// clients watching it.
#pragma once

#include <cstddef>
#include <string>

#include "proto/event.hpp"
#include "runner/pty/chunk.hpp"
#include "runner/session/view_queue.hpp"

namespace ombrel_runner::session {

// Offers the text to the queue of every view of `views` (a map whose values
// have a `queue`); gives how many took it. The views share the bytes.
template <class ViewMap>
std::size_t publish_text(ViewMap& views, const std::string& text) {
  if (views.empty()) return 0;
  const Chunk shared(text);
  std::size_t taken = 0;
  for (auto& [id, view] : views) {
    ws::conn::ViewMessage item{ws::conn::ViewMessage::Kind::Event, shared};
    if (view.queue.try_send(std::move(item)) == ombrel_config_common::async::TrySend::sent) ++taken;
  }
  return taken;
}

// The event's JSON text, written once.
std::string event_json(const ombrel_proto::Event& event);

template <class ViewMap>
std::size_t publish_event(ViewMap& views, const ombrel_proto::Event& event) {
  return publish_text(views, event_json(event));
}

}  // namespace ombrel_runner::session
