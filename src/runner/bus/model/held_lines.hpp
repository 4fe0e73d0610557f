// Lines the bus holds for a mailbox (receipts, notices) until its session can
// take them: at most 5 per mailbox, the oldest pushed out first, none handed
// out while the mailbox's mail is off.
#pragma once

#include <string_view>
#include <vector>

#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus::model {

inline constexpr std::size_t kHeldLinesMax = 5;

void hold_line(Registry& r, std::string_view mailbox, Line line);
std::vector<Line> take_lines(Registry& r, std::string_view mailbox);
// Puts lines not taken back in front of those held meanwhile.
void return_lines(Registry& r, std::string_view mailbox, std::vector<Line> lines);

}  // namespace ombrel_runner::bus::model
