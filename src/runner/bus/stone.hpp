// The reference cards of the parties that are no agent session (the bus,
// the user, the providers), in command form (the `ombrel-bus` command, for
// version-3 calls) and tool form (the `ombrel_bus` tool, over a plugin
// link), and the duration text of the directory's lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus::stone {

// The card of "bus", "host", or a provider by its name or address; none
// for anything else.
std::optional<std::string> lang(std::string_view name, const std::vector<model::Provider>& providers, bool tool);
// "{h}h{mm}m" from one hour, else "{m}m" from one minute, else "{s}s".
std::string duration_text(std::uint64_t ms);

}  // namespace ombrel_runner::bus::stone
