/*
 * Compares what the runner last knew of each session with the live instances and returns the
 * changes as steps; nothing is modified here. Each session is tried first by its bound process,
 * then by its session id, and is lost only when both fail. The two claimed sets, filled from all
 * sessions beforehand, keep a step from handing one session what another already holds.
 */
#include "runner/monitor/claude_follow.hpp"

#include <unordered_set>

#include "connector/procs.hpp"

namespace ombrel_runner::claude_follow {

using ombrel_claude_state::ClaudeInstance;

namespace {

// The system reuses pids, so a process is identified by pid and start together.
struct ProcKey {
  std::int64_t pid;
  std::string start;
  friend bool operator==(const ProcKey&, const ProcKey&) = default;
};
struct ProcKeyHash {
  std::size_t operator()(const ProcKey& k) const {
    return std::hash<std::string>()(k.start) * 31 + std::hash<std::int64_t>()(k.pid);
  }
};

}  // namespace

std::vector<FollowStep> follow(const std::vector<Followed>& sessions, const std::vector<ClaudeInstance>& live,
                               const Ancestry& descends) {
  std::unordered_set<std::string> claimed_ids;
  std::unordered_set<ProcKey, ProcKeyHash> claimed_procs;
  for (const auto& s : sessions) {
    if (s.agent_session_id) claimed_ids.insert(*s.agent_session_id);
    if (s.agent_proc_start) claimed_procs.insert({s.agent_pid, *s.agent_proc_start});
  }

  std::vector<FollowStep> steps;
  for (const auto& s : sessions) {
    // The session's own process, when it still runs: a new id means /clear.
    if (s.agent_proc_start && !live.empty()) {
      const ClaudeInstance* same = nullptr;
      for (const auto& inst : live) {
        if (static_cast<std::int64_t>(inst.pid) == s.agent_pid && inst.proc_start == *s.agent_proc_start) {
          same = &inst;
          break;
        }
      }
      if (same) {
        const auto& id = same->session_id;
        bool unchanged = s.agent_session_id && *s.agent_session_id == id;
        // An empty or already claimed id gives no step, yet the session still counts as matched
        // and is not reported lost.
        if (!id.empty() && !unchanged && !claimed_ids.contains(id))
          steps.push_back({s.session, NewSessionId{id}});
        continue;
      }
    }
    // A process running the session's id, not yet anyone's.
    if (s.agent_session_id && !live.empty()) {
      std::vector<const ClaudeInstance*> candidates;
      for (const auto& inst : live) {
        // Without a start value the process could not be told from a later one with the same pid,
        // so it is never bound.
        if (inst.session_id != *s.agent_session_id || inst.proc_start.empty()) continue;
        if (claimed_procs.contains({static_cast<std::int64_t>(inst.pid), inst.proc_start})) continue;
        candidates.push_back(&inst);
      }
      if (!candidates.empty()) {
        std::vector<const ClaudeInstance*> taken = candidates;
        // Ancestry is asked only to break a tie. When no candidate lies below the child, all of
        // them stay in the running.
        if (candidates.size() > 1 && s.child_pid) {
          std::vector<const ClaudeInstance*> below;
          for (const auto* c : candidates)
            if (descends(*s.child_pid, static_cast<std::int32_t>(c->pid))) below.push_back(c);
          if (!below.empty()) taken = std::move(below);
        }
        const ClaudeInstance* chosen = taken.front();
        for (const auto* c : taken)
          if (c->started_at >= chosen->started_at) chosen = c;  // the last of the latest
        // Claimed at once, so a later session with the same id in this call cannot take this
        // process too.
        claimed_procs.insert({static_cast<std::int64_t>(chosen->pid), chosen->proc_start});
        steps.push_back({s.session, NewProcess{static_cast<std::int32_t>(chosen->pid), chosen->proc_start}});
        continue;
      }
    }
    // An empty `live` also ends here. A session that never had a process bound gets no step.
    if (s.agent_proc_start) steps.push_back({s.session, Lost{}});
  }
  return steps;
}

bool descends_from(std::int32_t ancestor, std::int32_t candidate) {
  return ombrel_connector::procs::descends(ombrel_connector::procs::table(), ancestor, candidate);
}

}  // namespace ombrel_runner::claude_follow
