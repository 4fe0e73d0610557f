// Before an agent continues an existing conversation (resume, in-place
// resume, restart, restore): may it, or does some agent process already
// write to it (`resume_refusal`); and with which launch is the session
// started again (`resolve_again`, `resolve_same_again`).
//
// The check and the start are made one step: a check that passes claims the
// conversation in the runner's set of conversations being started, and a
// later check counts a claimed conversation as held here until the claim is
// dropped. Callers keep the claim until the new session is in the sessions
// map (or the start failed), so two starts of one conversation cannot both
// pass.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runner/launch/resume_block.hpp"
#include "runner/launch/config.hpp"
#include "runner/session/types.hpp"
#include "runner/launch/spawn_resolve.hpp"
#include "runner/state/state.hpp"

namespace ombrel_runner::ws::conn {

using resume_guard::ResumeBlock;

// A conversation claimed as being started; released when dropped.
class ConversationClaim {
 public:
  ConversationClaim() = default;
  ConversationClaim(std::shared_ptr<state::StartingConversations> set, std::string id)
      : set_(std::move(set)), id_(std::move(id)) {}
  ConversationClaim(ConversationClaim&& o) noexcept : set_(std::move(o.set_)), id_(std::move(o.id_)) {}
  ConversationClaim& operator=(ConversationClaim&& o) noexcept {
    if (this != &o) {
      release();
      set_ = std::move(o.set_);
      id_ = std::move(o.id_);
    }
    return *this;
  }
  ConversationClaim(const ConversationClaim&) = delete;
  ConversationClaim& operator=(const ConversationClaim&) = delete;
  ~ConversationClaim() { release(); }

  void release();
  bool holds() const { return set_ != nullptr; }

 private:
  std::shared_ptr<state::StartingConversations> set_;
  std::string id_;
};

// The conversations the runner's own sessions hold: every session whose
// program runs; one whose program ended only while it is being restarted,
// and then not the left-out one. Call with the sessions map's lock held.
std::vector<std::string> held_conversations(const session::Sessions& sessions, const std::optional<session::SessionId>& left_out);

// The resume check. Empty prior: passes at once, nothing read, no claim.
// Otherwise the claim of the conversation, or the block. `anyway` lifts an
// Elsewhere block whose record was not found alive (logged as WARN).
boost::asio::awaitable<std::expected<ConversationClaim, ResumeBlock>> resume_refusal(
    const state::RunnerState& state, std::string prior, bool codex, bool anyway,
    std::optional<session::SessionId> left_out);

// Logs "resume refused: that session is already running".
void log_resume_refused(std::string_view prior, const ResumeBlock& block);

// A launch that starts a session of a known type again.
struct Relaunch {
  spawn_resolve::Launch launch;
  bool resumed = false;           // it continues the prior conversation
  std::string label;              // the target text from launch parameters
  spawn_resolve::Params params;   // the launch parameters it used
  std::optional<std::string> conversation;  // the conversation the new session carries
};

// The same conversation again: with the type's launch parameters when it
// declares any (the prior in the place of the new id), else with its resume
// arguments. An empty folder is none. Asks the file system for the folder:
// run it on the blocking pool.
std::expected<Relaunch, spawn_resolve::SpawnDenied> resolve_same_again(
    const std::vector<config::SessionTypeDef>& catalog, std::string_view type_id, std::string_view prior,
    const std::string& cwd, const spawn_resolve::Params& params, const std::optional<std::string>& default_cwd);

// As resolve_same_again, except that a "claude" conversation known to have
// no transcript (the transcripts were all listed and none is its) starts
// fresh under a new id (logged as INFO).
boost::asio::awaitable<std::expected<Relaunch, spawn_resolve::SpawnDenied>> resolve_again(
    const state::RunnerState& state, std::vector<config::SessionTypeDef> catalog, std::string type_id,
    std::string prior, std::string cwd, spawn_resolve::Params params, std::optional<std::string> default_cwd);

// True when the type's agent is "codex".
bool codex_type(const std::vector<config::SessionTypeDef>& types, std::string_view type_id);

// One live session's conversation as `owned_here` compares it.
struct LiveConversation {
  std::optional<std::string> cwd;
  std::optional<std::string> agent;
  std::optional<std::string> conversation;
};
// The live conversations of the sessions map (programs still running). Call
// with the lock held.
std::vector<LiveConversation> live_conversations(const session::Sessions& sessions);
// Whether one of the runner's live sessions already has the conversation:
// a Codex one by its folder, the others by agent and conversation id.
bool owned_here(const std::vector<LiveConversation>& live, const std::optional<std::string>& agent,
                std::string_view prior, const std::optional<std::string>& cwd);

// The browse configuration's default folder as text; none when it has none
// or it is not valid UTF-8.
std::optional<std::string> default_cwd_text(const state::RunnerState& state);

}  // namespace ombrel_runner::ws::conn
