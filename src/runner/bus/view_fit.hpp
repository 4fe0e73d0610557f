// The bus view cut to what one frame carries. The view goes to clients whole
// in the `bus_state` event and in the `bus` reply, and a JSON frame is never
// cut: a frame over the ceiling is refused by an encrypted link, which then
// closes. The view has no bound of its own (50 questions of up to 8 KiB of
// text each, mailboxes kept offline for a day, providers), so when its text
// is over the room it leaves entries out, in this order, until it fits:
//
//   1. offline mailboxes, the one offline longest first: no session runs
//      behind them and they go by themselves when their retention ends;
//   2. questions, the last asked first: the user answers them in the order
//      they came, the first ones lapse first, and each one left out shows
//      once an earlier one is answered or lapses;
//   3. providers, from the end of the list;
//   4. online mailboxes, from the end of the list.
//
// Each list keeps its order. The event and the reply give the same object:
// the room is the frame less the larger of their two envelopes.
#pragma once

#include <cstddef>

#include "proto/bus_view.hpp"

namespace ombrel_runner::bus {

// What a fitted view left out.
struct LeftOut {
  std::size_t mailboxes = 0;
  std::size_t asks = 0;
  std::size_t providers = 0;
  bool any() const { return mailboxes + asks + providers > 0; }
  friend bool operator==(const LeftOut&, const LeftOut&) = default;
};

// The room for the view's text in one `bus_state` event frame and in one
// `bus` reply frame (with the longest id and an empty history).
std::size_t view_room();

// Leaves entries out of `state`, as above, until its text takes at most
// `room` bytes; a view that fits is left as it is.
LeftOut fit_view(ombrel_proto::BusState& state, std::size_t room = view_room());

}  // namespace ombrel_runner::bus
