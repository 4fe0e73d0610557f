// The messaging peer of a Claude Code instance: a short reference made from
// its messaging socket, and which instance belongs to a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude_state/instances.hpp"

namespace ombrel_runner::claude_peer {

// 12 lower-case hex digits: the first 6 bytes of SHA-256("session:" + text).
std::string claude_peer_ref(std::string_view text);

struct Peer {
  std::string ref;
  std::string name;
  friend bool operator==(const Peer&, const Peer&) = default;
};

// The instance of a session: by its agent pid, else its child pid, else the
// one instance (exactly one) running its agent session id. An instance
// without a messaging socket gives the empty answer, with no fall-back.
Peer peer_of(const std::vector<ombrel_claude_state::ClaudeInstance>& live, std::optional<std::int32_t> agent_pid,
             std::optional<std::int32_t> child_pid, const std::optional<std::string>& agent_session_id);

}  // namespace ombrel_runner::claude_peer
