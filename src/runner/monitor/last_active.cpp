/*
 * Finds the session's transcript or rollout by its agent session id and takes the turn end from
 * that file's metadata; a missing id, file, metadata or turn end each falls through to 0, so
 * callers need no separate error path.
 */
#include "runner/monitor/last_active.hpp"

namespace ombrel_runner::last_active {

std::int64_t last_active_ms(bool is_codex, const std::optional<std::string>& agent_session_id,
                            const ombrel_claude_state::TranscriptIndex& transcripts,
                            const ombrel_codex_state::RolloutIndex& rollouts) {
  if (!agent_session_id) return 0;
  if (!is_codex) {
    const auto* path = transcripts.by_stem(*agent_session_id);
    if (!path) return 0;
    auto meta = ombrel_claude_state::read_transcript_meta(*path);
    return meta && meta->turn_end_ms ? *meta->turn_end_ms : 0;
  }
  const auto* path = rollouts.by_id(*agent_session_id);
  if (!path) return 0;
  auto meta = ombrel_codex_state::read_rollout_meta(*path);
  return meta && meta->turn_end_ms ? *meta->turn_end_ms : 0;
}

}  // namespace ombrel_runner::last_active
