// System messages: fixed texts, chosen by name, that the user puts into an
// agent session's mail. The one text asks the agent for a one-line JSON
// status report; the agent answers the user with `re` set to the message's
// id. `Bus::system_message` (system_message.cpp) sends it as any message
// from the user and hands back the user's log entry.
#pragma once

#include <optional>
#include <string_view>

namespace ombrel_runner::bus {

// The text of a named system message; none for an unknown name (names are
// compared exactly).
std::optional<std::string_view> system_template(std::string_view name);

}  // namespace ombrel_runner::bus
