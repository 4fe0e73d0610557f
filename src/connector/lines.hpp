// Reading and writing the lines of a plugin link, and the head reader that
// routes the first line of any endpoint connection.
//
// Written lines are compact JSON followed by one line feed: "v" first, then
// "op", then the op's fields in their fixed order. Optional fields of hello,
// welcome, mail and call are left out when empty; every field of a state line
// is written, null where empty; a settings line always has its threshold. The
// free values of a call ("req") and an answer ("answer") are written with
// the keys of every object in byte order.
//
// Reading is strict: keys in any order, a key given twice refused, unknown
// keys skipped at every level, values read to their declared type (a u8 above
// 255 fails the line). Only the three running counts of a state line are
// lenient: anything but an integer from 0 to 999 leaves them empty.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "connector/line.hpp"

namespace ombrel_connector::wire {

// The op names in index order.
inline constexpr std::string_view kOpNames[] = {"hello",     "welcome",  "end",      "state",     "settings",
                                                "listen",    "mail",     "mailTaken", "mailDone", "mailBrief",
                                                "mailWithdraw", "mailWithdrawn", "call", "answer"};
static_assert(std::size(kOpNames) == std::variant_size_v<Line>);

// The head of any endpoint line: its "v".
struct Head {
  std::uint64_t v = 0;
};

// The line's JSON text and its line feed.
std::string to_line(const Line& line);

// One line (with or without its line feed), or the reason it does not read:
// "not a line of the bus", "version {v}, this side speaks 4", or the JSON
// reader's message with " at line L column C" where it knows the place.
std::expected<Line, std::string> parse(std::string_view text);

// The "v" of a line: a non-negative integer, or one held alone in an array;
// none when the text is not one JSON object with exactly one such "v".
std::optional<std::uint64_t> version_of(std::string_view text);

}  // namespace ombrel_connector::wire
