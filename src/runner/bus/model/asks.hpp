// Questions to the user that sessions ask about themselves (start a session,
// end my session), their expiry, and the shape clients see of any question.
// Questions about messages are stored by the send path and expire with the
// queued messages.
//
// The client shape shows an agent's own words (a folder, a reason, the text
// of a message it wants let through) escaped:
// C0 and C1 controls and the bidirectional controls come out as visible
// "\u{…}" text, so that an agent cannot disguise what the user approves. The
// stored question keeps the text as given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/bus_view.hpp"
#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus::model {

enum class AskEnd : std::uint8_t { Stored, NoLiveSession, TooMany };

bool ask_spawn(Registry& r, std::string_view from, std::string_view session_type, std::string_view cwd,
               std::string_view why, std::uint64_t now, std::string_view id);
AskEnd ask_end(Registry& r, std::string_view from, std::string_view why, std::uint64_t now, std::string_view id);
// Removes and returns the spawn and end questions whose life ran out.
std::vector<Ask> expire_asks(Registry& r, std::uint64_t now);
ombrel_proto::BusAsk ask_wire(const Registry& r, const Ask& ask);
// Controls that could hide or reorder what is shown, as "\u{…}".
std::string shown_escaped(std::string_view text);

}  // namespace ombrel_runner::bus::model
