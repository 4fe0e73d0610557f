// Dialling a configured runner: a plain WebSocket client link ("ws://<addr>/",
// subprotocol "ombrel.v1", a bearer token when one is configured) that
// becomes a runner link with the idle limit on and no control bus.
//
// Differences from a general WebSocket client: the answer must name the
// subprotocol "ombrel.v1" (the WebSocket library does not check it); the
// connect and the handshake together get 10 s, so one silent peer cannot
// hold the pool, and every client behind it, for the system's connect
// time-out; a token goes over "ws://" only to a loopback address; a message
// over one frame (65,519 bytes) ends the link; the hub never pings.
//
// Also here: the client handshake of the in-process link over a connected
// local socket, whose runner answers no subprotocol.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "hub/fanout.hpp"
#include "hub/upstream/conn.hpp"

namespace ombrel_hub_engine::upstream::dial {

inline constexpr std::chrono::seconds kDialLimit{10};

inline constexpr std::string_view kClearToken = "refusing to send the runner token in clear";
inline constexpr std::string_view kNoAddress = "could not resolve to any address";

struct DialOptions {
  // The longest a connect plus handshake may take.
  std::chrono::steady_clock::duration limit = kDialLimit;
  // The link's idle limit (tests shorten it).
  std::chrono::steady_clock::duration idle = conn::IDLE_TIMEOUT;
};

// Dials the runner at `addr` (a host with an optional port, 80 when none),
// opens the runner's next fan-out generation and starts the link's writer
// and reader. The error's text says why the dial failed.
boost::asio::awaitable<std::expected<conn::UpstreamConn, std::string>> dial(std::string runner_id,
                                                                            fanout::Fanout fanout,
                                                                            std::string addr, std::string token,
                                                                            DialOptions options = {});

// The client handshake on a connected local socket (path "/", no
// subprotocol asked or checked). The socket's executor should be a strand.
boost::asio::awaitable<std::expected<std::shared_ptr<conn::MessageStream>, std::string>> handshake_local(
    boost::asio::local::stream_protocol::socket socket);

}  // namespace ombrel_hub_engine::upstream::dial
