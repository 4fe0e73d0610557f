/*
 * Finds the live instance that belongs to a session and reduces its messaging socket path to a
 * short stable reference, returned with the instance's name. The lookups run from the most
 * specific key to the least, and the first hit is final.
 */
#include "runner/monitor/claude_peer.hpp"

#include <span>

#include "common/crypto.hpp"

namespace ombrel_runner::claude_peer {

using ombrel_claude_state::ClaudeInstance;

std::string claude_peer_ref(std::string_view text) {
  std::string input = "session:";
  input.append(text);
  auto digest = ombrel_config_common::sha256(std::string_view(input));
  return ombrel_config_common::hex_encode(std::span<const std::uint8_t>(digest.data(), 6));
}

namespace {

const ClaudeInstance* by_pid(const std::vector<ClaudeInstance>& live, std::int32_t pid) {
  // Rejected before the cast below, which would turn -1 into 4294967295.
  if (pid <= 0) return nullptr;
  for (const auto& inst : live)
    if (inst.pid == static_cast<std::uint32_t>(pid)) return &inst;
  return nullptr;
}

const ClaudeInstance* by_session(const std::vector<ClaudeInstance>& live, const std::string& id) {
  const ClaudeInstance* found = nullptr;
  for (const auto& inst : live) {
    if (inst.session_id != id) continue;
    if (found) return nullptr;  // two run it: no answer
    found = &inst;
  }
  return found;
}

}  // namespace

Peer peer_of(const std::vector<ClaudeInstance>& live, std::optional<std::int32_t> agent_pid,
             std::optional<std::int32_t> child_pid, const std::optional<std::string>& agent_session_id) {
  const ClaudeInstance* inst = nullptr;
  if (agent_pid) inst = by_pid(live, *agent_pid);
  // Tried also when an agent pid was given but no live instance has it, not just when it is
  // absent.
  if (!inst && child_pid) inst = by_pid(live, *child_pid);
  if (!inst && agent_session_id) inst = by_session(live, *agent_session_id);
  if (!inst || inst->messaging_socket_path.empty()) return {};
  return {claude_peer_ref(inst->messaging_socket_path), inst->name};
}

}  // namespace ombrel_runner::claude_peer
