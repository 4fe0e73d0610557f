// The HTTP request that opens a WebSocket link as a client: the standard
// upgrade request for a "ws://" or "wss://" URL, plus a bearer secret when
// one is given and, always, the plain subprotocol "ombrel.v1" (a dialled
// link never offers the encrypted one).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "transport/error.hpp"

namespace ombrel_transport {

inline constexpr std::string_view kSubprotocol = "ombrel.v1";

struct ClientRequest {
  // Where to connect: the URL's host (an IPv6 address without brackets) and
  // its port, or the scheme's default (80 for ws, 443 for wss).
  std::string host;
  std::string port;
  // GET of the URL's path and query with Host, Connection, Upgrade,
  // Sec-WebSocket-Version, a fresh Sec-WebSocket-Key, Sec-WebSocket-Protocol
  // and, with a secret, Authorization. A WebSocket client that builds its own
  // upgrade request copies the last two from here.
  boost::beast::http::request<boost::beast::http::empty_body> request;
};

// Fails with the URL's error ("invalid URL: …", cause Cause::url), or with
// "invalid secret in the header" (cause Cause::header_value) when
// "Bearer <secret>" holds a byte below 0x20 other than a tab, or 0x7F.
std::expected<ClientRequest, Error> bearer_request(std::string_view url, std::string_view secret);

}  // namespace ombrel_transport
