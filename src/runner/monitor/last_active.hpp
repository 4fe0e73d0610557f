// When a session's agent last finished a turn, from its transcript or rollout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "claude_state/transcript.hpp"
#include "codex_state/sessions.hpp"

namespace ombrel_runner::last_active {

// Milliseconds since the epoch; 0 when unknown.
std::int64_t last_active_ms(bool is_codex, const std::optional<std::string>& agent_session_id,
                            const ombrel_claude_state::TranscriptIndex& transcripts,
                            const ombrel_codex_state::RolloutIndex& rollouts);

}  // namespace ombrel_runner::last_active
