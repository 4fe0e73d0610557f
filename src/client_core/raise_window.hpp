// The IPC command `raise_agent_window` (an agent's process id and parts of
// its window's title): bringing another program's window to the front is
// not done on this platform, so the command only refuses, with no effect.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_client_core::raise_window {

inline constexpr std::string_view kRefusal = "bringing a window to the front is only implemented on Windows";

std::expected<bool, std::string> raise_agent_window(std::uint32_t pid, const std::vector<std::string>& hints);

}  // namespace ombrel_client_core::raise_window
