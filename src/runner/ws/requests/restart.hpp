// Restarting a session in place: end its program as gently as it allows,
// start the same session type again (on the same conversation where the
// agent keeps one), and swap the new session in under a new id. Also the
// in-place resume of a session whose program has ended.
//
// The old session stays in the sessions map, marked restarting, until the
// swap; its restarting flag keeps a second restart, a kill or an in-place
// resume of it away meanwhile, and is cleared on every way out.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/request.hpp"
#include "runner/auto_restart/hold.hpp"
#include "runner/auto_restart/not_restarted.hpp"
#include "runner/launch/config.hpp"
#include "runner/session/handle.hpp"
#include "runner/state/state.hpp"
#include "runner/ws/dispatch.hpp"

namespace ombrel_runner::ws::conn {

using auto_restart::NotRestarted;

// What the automatic restart hands in: whether the runner stops, and the
// verdict on the session just before it is ended (none: go; else the
// hold). A restart with it marks the new session restarted by the
// runner for "plugins".
struct AutoRestartWatch {
  std::function<bool()> runner_stops;
  std::function<boost::asio::awaitable<std::optional<auto_restart::Hold>>(const session::SessionHandle&)> verdict;
};

// Waits until the session's program has ended or `limit` passed, looking
// every 25 ms; true when it ended.
boost::asio::awaitable<bool> sleep_for(const session::SessionHandle& handle, std::chrono::milliseconds limit);

boost::asio::awaitable<std::expected<session::SessionId, NotRestarted>> restart_session(
    const state::RunnerState& state, const config::Grants& grants, session::SessionId id,
    const AutoRestartWatch* watch = nullptr);

// The in-place resume of an ended session; the caller has set and clears
// its restarting flag. The new id, or the refusal's text.
boost::asio::awaitable<std::expected<session::SessionId, std::string>> resume_session(
    const state::RunnerState& state, const config::Grants& grants, session::SessionHandle old);

// The `restart` request: a task of its own that answers the request, then
// (unless the session was unknown or already being restarted) sends this
// client the sessions list and a change notice with the connection's number.
boost::asio::awaitable<void> restart_request(Context& cx, ombrel_proto::Request::Restart req);

}  // namespace ombrel_runner::ws::conn
