// The runner's client links over TCP for runner-e2e-serve --tcp: the
// WebSocket server role as a networked runner takes it (the subprotocol
// "ombrel.v1" answered when offered), each client then served by
// `handle_conn` with no codec.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runner/state/state.hpp"
#include "runner/ws/conn.hpp"

namespace runner_e2e {

// "127.0.0.1:0", "[::1]:8080": an IP address and a port; none otherwise.
std::optional<boost::asio::ip::tcp::endpoint> parse_host_port(std::string_view text);

// Accepts clients until the acceptor is closed, each on a strand of its own.
boost::asio::awaitable<void> serve_tcp(boost::asio::ip::tcp::acceptor& acceptor,
                                       ombrel_runner::state::RunnerState state,
                                       ombrel_runner::ws::conn::ClientKind kind);

}  // namespace runner_e2e
