// The WebSocket form of a client link (RFC 6455, through Boost.Beast) over a
// connected local stream socket, in the server role.
//
// Differences from a general WebSocket server: only binary messages carry
// frames; a message longer than one frame (65,519 bytes, plus the 16-byte tag
// when the link is encrypted) ends the link; no compression; no idle timer of
// the WebSocket layer itself, since the connection has its own idle rule.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "runner/state/state.hpp"
#include "runner/ws/conn.hpp"
#include "runner/ws/link.hpp"

namespace ombrel_runner::ws::conn {

// The largest message a link reads: one frame, plus the seal's tag when
// the link is encrypted.
std::size_t read_message_max(bool encrypted);

// Takes the WebSocket upgrade on a connected socket and gives the link. The
// socket's executor should be a strand: the link's operations run on it.
boost::asio::awaitable<std::expected<std::shared_ptr<Link>, std::string>> accept_local(
    boost::asio::local::stream_protocol::socket socket, bool encrypted = false);

// Accepts clients on a listening local socket until it is closed: each on
// a strand of its own, with the WebSocket upgrade, then `handle_conn` with no
// codec and the given kind.
boost::asio::awaitable<void> serve_local(boost::asio::local::stream_protocol::acceptor& acceptor,
                                         state::RunnerState state, ClientKind kind, ConnOptions options = {});

}  // namespace ombrel_runner::ws::conn
