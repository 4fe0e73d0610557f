// Following Claude Code sessions across a cleared conversation: whether the
// agent behind a runner session now runs under another session id, whether
// its process has been identified, or whether that process is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "claude_state/instances.hpp"
#include "runner/session/types.hpp"

namespace ombrel_runner::claude_follow {

struct Followed {
  std::optional<std::string> agent_session_id;
  std::int32_t agent_pid = 0;  // meaningful only with agent_proc_start
  std::optional<std::string> agent_proc_start;
  std::optional<std::int32_t> child_pid;
  session::SessionId session;
};

struct NewSessionId {
  std::string id;
  friend bool operator==(const NewSessionId&, const NewSessionId&) = default;
};
struct NewProcess {
  std::int32_t pid = 0;
  std::string proc_start;
  friend bool operator==(const NewProcess&, const NewProcess&) = default;
};
struct Lost {
  friend bool operator==(const Lost&, const Lost&) = default;
};
using FollowChange = std::variant<NewSessionId, NewProcess, Lost>;

struct FollowStep {
  session::SessionId session;
  FollowChange change;
  friend bool operator==(const FollowStep&, const FollowStep&) = default;
};

// (ancestor, candidate) -> whether the candidate is the ancestor or below it.
using Ancestry = std::function<bool(std::int32_t, std::int32_t)>;

// At most one step per session, in session order; `live` in the order the
// instance reader gives (by pid).
std::vector<FollowStep> follow(const std::vector<Followed>& sessions,
                               const std::vector<ombrel_claude_state::ClaudeInstance>& live,
                               const Ancestry& descends);

// Ancestry on a fresh snapshot of the process table.
bool descends_from(std::int32_t ancestor, std::int32_t candidate);

}  // namespace ombrel_runner::claude_follow
