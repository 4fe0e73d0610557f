// A client session: joins one client connection to one runner. It finds the
// runner's link in the pool (dialling a configured runner when needed),
// subscribes to the runner's fan-out, and then carries the runner's frames
// down to the client and the client's frames up to the runner, each up
// frame only as far as the session's role allows (authz.hpp): a refused
// request is answered to this client alone, a dropped frame to nobody.
//
// The two directions run as two tasks on one strand, so a client that is
// slow to read never holds up its own requests, and the end of either
// direction ends both. The session ends when the pool has no link, the
// client goes, the client's down side is gone, the runner's link ends (the
// fan-out closes its subscribers) or the fan-out drops it for falling 256
// frames behind, or the link's writer has ended. It never closes the link
// and has no timer; it logs nothing.
//
// A `bus_provider_credential` reply carries a provider's secret: it goes only
// to the session that forwarded the `bus_provider_add` or
// `bus_provider_renew` request with that id, once; every other session of
// the runner drops it.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hub/authz.hpp"
#include "hub/client_edge.hpp"
#include "hub/upstream/pool.hpp"

namespace ombrel_hub_engine::edge_a {

// Runs the session to its end. Run it on a strand (the WebSocket edge's
// executor for that form).
boost::asio::awaitable<void> downstream_pump(client_edge::ClientEdge edge, std::string runner_id,
                                             authz::SessionRole role, upstream::pool::RunnerPool pool);

// Starts the session as a task of its own on a strand of `ex` (or on the
// WebSocket edge's executor) and returns at once.
void spawn_edge_a(boost::asio::any_io_executor ex, upstream::pool::RunnerPool pool, client_edge::ClientEdge edge,
                  std::string runner_id, authz::SessionRole role);

}  // namespace ombrel_hub_engine::edge_a
