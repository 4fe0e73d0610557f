// The text form of a bus answer: one short line (a list: one row per entry)
// that the agent itself reads. It names the message id to ask about later,
// why a message waits, and where to look (`ombrel-bus list`). Every word is
// fixed; agents act on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "connector/answer.hpp"
#include "connector/bus_call.hpp"

namespace ombrel_connector::bus {

// A millisecond count as agents read it: "59s", "1m", "1h05m" (rounded down).
std::string duration_text(std::uint64_t ms);

// The address a request names: the "to" of a send, else the empty text.
std::string_view address_of(const Req& req);

// The same text as Answer::line, from the address alone.
std::string answer_line(const Answer& answer, std::string_view address, std::uint64_t now_ms);

}  // namespace ombrel_connector::bus
