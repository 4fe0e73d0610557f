// The arguments that connect an agent session to the bus: Claude Code's
// bus tool allowed without asking, and the Codex CLI's MCP server (the
// connector program started with "mcp", handed OMBREL_BUS, its tools
// approved) as four "-c" overrides whose values are TOML.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_runner::consent {

inline constexpr std::string_view kClaudeBusTool = "mcp__ov-connector__ombrel_bus";
// Claude Code names the servers of a plugin loaded with --plugin-dir
// "plugin:<plugin>:<server>", so the same tool reaches it under this name;
// both are allowed, in one comma-separated value (a second value after the
// flag would be taken for another of its list, or eat a prompt).
inline constexpr std::string_view kClaudePluginBusTool = "mcp__plugin_ov-connector_ov-connector__ombrel_bus";
inline constexpr std::string_view kCodexServer = "ombrel_vask";
inline constexpr std::string_view kBusVar = "OMBREL_BUS";

std::vector<std::string> args(std::string_view kind, const std::optional<std::filesystem::path>& connector);

// A text as a TOML string: literal ('…') unless it holds a line feed, a
// carriage return or an apostrophe; then a basic string in which every
// control character is escaped, so the value always parses.
std::string toml_string(std::string_view text);

}  // namespace ombrel_runner::consent
