// The request dispatcher: answers one client request of one connection.
//
// The connection awaits `handle_control` before it reads its next frame, so
// a connection's requests are handled one after another in arrival order.
// For each request the dispatcher refuses it when it needs the bus and the
// runner has none, then when it needs a right the connection lacks; then it
// answers inline, awaits the handler that answers, or spawns a task that
// answers later. Every answer is a reply echoing the request's id, queued on
// the connection's outbound queue; after requests that change what clients
// list it publishes a change notice (this connection's number when it has
// already sent its own client the fresh list, else 0).
//
// The table of requests, one row per kind in the order of the request kinds,
// is in dispatch.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "proto/reply.hpp"
#include "proto/request.hpp"
#include "runner/launch/config.hpp"
#include "runner/state/state.hpp"
#include "runner/ws/conn.hpp"
#include "runner/ws/writer.hpp"

namespace ombrel_runner::ws::conn {

// What one request of a connection works with. The maps belong to the
// connection; the dispatcher touches them only while the connection waits.
struct Context {
  state::RunnerState& state;
  std::uint64_t conn_no = 0;
  config::Grants grants;
  bool local = true;
  // The endpoint's plugin links, when the endpoint serves them.
  std::shared_ptr<endpoint::link::Links> links;
  OutboundSender out;
  // Messages waiting in the outbound queue now.
  std::function<std::size_t()> out_length;
  Views& views;
  ViewStreams& streams;
  Uploads& uploads;
};

boost::asio::awaitable<void> handle_control(Context& cx, ombrel_proto::Request request);

// "requires admin: use the owner/local client, or enable remote admin on the runner"
ombrel_proto::Reply admin_denied(std::uint64_t id);
inline constexpr std::string_view kNoBus = "this runner has no message bus";

// Queues one reply. A reply too long for one frame is answered with an
// error reply instead. False when the queue is closed.
boost::asio::awaitable<bool> queue_reply(OutboundSender& out, const ombrel_proto::Reply& reply);
boost::asio::awaitable<bool> queue_error(OutboundSender& out, std::uint64_t id, std::string message);

// Sends a change notice on the runner's change channel.
void publish_change(const state::RunnerState& state, std::uint64_t value);

// The rows of the `session_types` reply for a connection's rights.
std::vector<config::SessionTypeRow> session_type_rows(const state::RunnerState& state, const config::Grants& grants);

}  // namespace ombrel_runner::ws::conn
