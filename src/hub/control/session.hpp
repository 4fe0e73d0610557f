// A control session: the hub's side of one control client's link, one task
// per client.
//
// At its start, before it reads anything from the client, the session
// subscribes to the control bus and then sends the snapshot (runner rows,
// pending rows), the workspace baseline of its user (ownlist, runnerorder,
// sshbook, views) and the exposure state. Subscribing first means an event
// raised meanwhile still arrives, after these, even when the snapshot
// already shows it.
//
// Then it waits on three things at once: a bus event (forwarded; a
// "workspace" event only to sessions of its owner; a session that fell more
// than 256 events behind gets the start's three parts again), a client
// frame (run by `handle_client_frame`; its answer goes to this client
// alone), and, on WebSocket links only, a keep-alive tick: every 20 s a ping,
// or the end of the session once the client has been silent for more than
// 50 s. Client items are read by a task of their own, so a read is never
// cancelled; bus events wait in the subscription while a message runs.
//
// The session ends when the client goes, a send to it fails, the bus closes
// or the idle limit passes; it then closes the client's link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/app.hpp"
#include "hub/client_edge.hpp"
#include "hub/control/protocol.hpp"
#include "proto/frame.hpp"

namespace ombrel_hub_engine::control {

inline constexpr std::string_view kTarget = "ombrel_hub_engine::control";

// The largest workspace text a put may carry, in bytes.
inline constexpr std::size_t kWorkspaceCap = 262'144;

// Runs one control session to its end. Run it on a strand (the WebSocket
// edge's executor for that form).
boost::asio::awaitable<void> control_pump(app::App app, client_edge::ClientEdge edge, app::ControlOptions options);

// Writes one event to the client: kind 17 and the JSON. False when the
// client is gone.
boost::asio::awaitable<bool> send_event(client_edge::ClientEdge& edge, const ControlEvent& event);

// The workspace baseline of `user` (nothing without a user).
boost::asio::awaitable<bool> send_workspace(client_edge::ClientEdge& edge, const app::App& app,
                                            const std::optional<std::string>& user);

// The exposure state in force, `persisted` true.
boost::asio::awaitable<bool> send_exposure(client_edge::ClientEdge& edge, const app::App& app);

// Runs one client message (`put_workspace`, `set_hub_exposure`; anything
// else is ignored); gives at most one event meant for this client alone.
boost::asio::awaitable<std::optional<ControlEvent>> handle_client_frame(const std::optional<std::string>& user,
                                                                        bool loopback, bool read_only,
                                                                        ombrel_proto::Bytes frame,
                                                                        const app::App& app);

}  // namespace ombrel_hub_engine::control
