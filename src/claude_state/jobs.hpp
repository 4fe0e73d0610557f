// The name the user gave a Claude session: from a live instance record, else
// from Claude Code's job state file `jobs/<first part of the id>/state.json`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude_state/home.hpp"
#include "claude_state/instances.hpp"

namespace ombrel_claude_state {

// The user-given name in a job state file's text; nothing otherwise.
std::optional<std::string> parse_job_name(std::string_view text);

std::optional<std::string> read_job_name(const ClaudeHome& home, std::string_view session_id);

std::optional<std::string> user_session_name(const ClaudeHome& home,
                                             const std::vector<ClaudeInstance>& live,
                                             std::string_view session_id);

}  // namespace ombrel_claude_state
