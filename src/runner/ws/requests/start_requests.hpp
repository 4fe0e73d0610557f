// The session starts the dispatcher handles itself: `spawn_with_params`,
// `resume` (its resume check, then the `resume` handler), `resume_session`
// (the in-place resume of a session whose program ended) and `grab` (stop
// an agent process outside the runner, then resume its conversation here).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/request.hpp"
#include "runner/launch/config.hpp"
#include "runner/state/state.hpp"
#include "runner/ws/dispatch.hpp"

namespace ombrel_runner::ws::conn {

// "taking over a session running elsewhere is not available here — close it
// there first, then resume it"
inline constexpr std::string_view kTakeOverOff =
    "taking over a session running elsewhere is not available here — close it there first, then resume it";

// The `resume` handler: resolves against `catalog`, starts, finishes the
// start; answers `spawned` (then, once queued, a change notice 0) or
// `error` itself.
boost::asio::awaitable<void> resume(Context& cx, std::vector<config::SessionTypeDef> catalog,
                                    ombrel_proto::Request::Resume req);

boost::asio::awaitable<void> spawn_with_params_request(Context& cx, ombrel_proto::Request::SpawnWithParams req);
boost::asio::awaitable<void> resume_request(Context& cx, ombrel_proto::Request::Resume req);
boost::asio::awaitable<void> resume_session_request(Context& cx, ombrel_proto::Request::ResumeSession req);
boost::asio::awaitable<void> grab_request(Context& cx, ombrel_proto::Request::Grab req);

}  // namespace ombrel_runner::ws::conn
