// Bringing agent conversations of the past back into sessions: the restore
// of entries of the restorable list (`restore_one`, and the requests
// `restore_sessions` and `restore_session`), and the fork of a conversation.
//
// Restores of different connections are kept apart by claims on the
// restorable list (restore/claim.hpp): an entry is worked on by at most one
// request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/request.hpp"
#include "runner/launch/persisted.hpp"
#include "runner/launch/restore_refusal.hpp"
#include "runner/launch/resume_block.hpp"
#include "runner/launch/config.hpp"
#include "runner/state/state.hpp"
#include "runner/ws/dispatch.hpp"
#include "runner/ws/requests/resume_check.hpp"
#include "runner/ws/requests/start.hpp"

namespace ombrel_runner::ws::conn {

// What `restore_one` came to.
struct RestoreStarted {
  Started started;
  ConversationClaim conversation;
};
struct RestoreStopping {};
struct RestoreRefused {
  resume_guard::ResumeBlock block;
};
struct RestoreFailed {
  std::string text;
};
using RestoreOutcome = std::variant<RestoreStarted, RestoreStopping, RestoreRefused, RestoreFailed>;

// Brings one persisted session back; the caller finishes the start.
boost::asio::awaitable<RestoreOutcome> restore_one(const state::RunnerState& state, restore::PersistedSession record,
                                                   std::vector<config::SessionTypeDef> catalog,
                                                   std::optional<std::string> default_cwd, bool anyway);

// A new session on a copy of the conversation `prior`.
boost::asio::awaitable<std::expected<session::SessionId, std::string>> fork(const state::RunnerState& state,
                                                                           const config::Grants& grants,
                                                                           std::string type_id, std::string prior,
                                                                           std::string cwd);

boost::asio::awaitable<void> fork_request(Context& cx, ombrel_proto::Request::Fork req);
boost::asio::awaitable<void> restore_sessions_request(Context& cx, ombrel_proto::Request::RestoreSessions req);
boost::asio::awaitable<void> restore_session_request(Context& cx, ombrel_proto::Request::RestoreSession req);

}  // namespace ombrel_runner::ws::conn
