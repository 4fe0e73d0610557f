// The resume guard: whether something already holds the conversation that a
// resume, restore or restart would take up, and the refusal texts.
//
// Pure: the caller gathers the conversations its own sessions hold and the
// agents' instance records (read on the blocking pool) and hands them in.
// The block value and its debug form are in records/resume_guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude_state/instances.hpp"
#include "runner/launch/resume_block.hpp"

namespace ombrel_runner::resume_guard {

// In this order, the first match wins: an empty prior is never blocked; held
// by a session of this runner (Owned); by a live instance of this machine
// (External); by a record of another environment (Elsewhere, no lingering);
// by the process the caller found (Running).
std::optional<ResumeBlock> resume_block(std::string_view prior, const std::vector<std::string>& held,
                                        const std::vector<ombrel_claude_state::ClaudeInstance>& live,
                                        std::optional<std::uint32_t> holder_pid,
                                        const std::vector<ombrel_claude_state::ClaudeInstance>& foreign);

// The refusal text the user sees.
std::string message(const ResumeBlock& block);
// "environment: {}; record: {} — if nothing runs there any more, that file
// is a leftover of a process that died"
std::string elsewhere_detail(const ResumeBlock& block);
// The message, and for Elsewhere the detail in parentheses after it.
std::string full(const ResumeBlock& block);

}  // namespace ombrel_runner::resume_guard
