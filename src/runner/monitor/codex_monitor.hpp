// Codex thread pinning: which rollout (thread) a Codex session of the runner
// runs, learnt from the rollout files by folder and start time, and the
// session's move when its process goes on to another thread. Also a Codex
// session's activity from its rollout's last task record.
//
// Pure functions over what the caller gathered; the only outside effects are
// rollout reads through the readers' cache and the liveness probe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "codex_state/sessions.hpp"
#include "runner/monitor/codex_live.hpp"
#include "runner/session/types.hpp"

namespace ombrel_runner::codex_monitor {

// A rollout counts for a session only when it started at most this long
// before the session.
inline constexpr std::int64_t kStartWindowMs = 10'000;

struct UnpinnedCodexSession {
  std::string cwd;
  session::SessionId session;
  std::int64_t started_ms = 0;
};

struct PinnedCodexSession {
  std::string cwd;
  std::string thread;
  session::SessionId session;
  std::int64_t started_ms = 0;
};

struct ThreadPin {
  session::SessionId session;
  std::string thread;
  friend bool operator==(const ThreadPin&, const ThreadPin&) = default;
};

using Claimed = std::unordered_set<std::string>;
using ombrel_codex_state::RolloutMeta;

// The metas of the rollouts modified at or after `earliest_ms` less the
// window (no cutoff when that is not above 0), in path order.
std::vector<RolloutMeta> recent_rollouts(const std::vector<std::filesystem::path>& paths, std::int64_t earliest_ms);

// One pin per folder that holds exactly one unpinned session: the newest
// qualifying candidate (the later one on a tie).
std::vector<ThreadPin> pin_threads(const std::vector<UnpinnedCodexSession>& sessions,
                                   const std::vector<RolloutMeta>& candidates, const Claimed& claimed);

// Whether some pinned session has a fresh, unclaimed, non-sub-agent
// candidate in its folder (otherwise no liveness probe is worth running).
bool may_have_moved(const std::vector<PinnedCodexSession>& pinned, const std::vector<RolloutMeta>& candidates,
                    const Claimed& claimed);

// Rule 1 (same process) in pinned order, then rule 2 (same folder, one dark
// session, exactly one qualifying live thread).
std::vector<ThreadPin> follow_threads(const std::vector<PinnedCodexSession>& pinned,
                                      const std::vector<RolloutMeta>& candidates, const Claimed& claimed,
                                      const codex_live::LiveMap& live);

// The moves of this pass: candidates since the earliest pinned start, gated
// by `may_have_moved`, then the liveness of the index's rollouts.
std::vector<ThreadPin> moved_threads(const std::vector<PinnedCodexSession>& pinned,
                                     const ombrel_codex_state::RolloutIndex& index, const Claimed& claimed,
                                     codex_live::CodexLive& cache = codex_live::process_cache());

// The newest non-sub-agent rollout of a folder (the later one on a tie).
std::optional<RolloutMeta> newest_rollout_for_cwd(const ombrel_codex_state::RolloutIndex& index,
                                                  std::string_view cwd);

// waiting after "task_complete", working after "task_started", unknown
// without a task record; none when no rollout is found or readable.
std::optional<session::Activity> resolve_codex_state_idx(const ombrel_codex_state::RolloutIndex& index,
                                                         std::string_view cwd,
                                                         const std::optional<std::string>& thread);

}  // namespace ombrel_runner::codex_monitor
