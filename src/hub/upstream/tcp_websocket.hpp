// A WebSocket over a TCP connection, in either role: the hub's dial of a
// configured runner (client), the outlet's dialling-in runners and the hub's
// WebSocket clients (server). Beast's settings are those of
// beast_stream.hpp, over the corking layer of corked_stream.hpp.
//
// This class is the whole interface: Beast's templates for this stream type
// are instantiated once, in tcp_websocket.cpp, and every other file reaches
// them through these virtual functions (one call per message or step, none
// per byte), so it neither includes Beast's WebSocket headers nor compiles
// their compositions again.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "hub/upstream/conn.hpp"
#include "transport/pair.hpp"

namespace ombrel_hub_engine::upstream {

// The upgrade request of a client's handshake.
struct ClientHandshake {
  std::string host;           // the Host header
  std::string target;         // "/path?query"
  std::string authorization;  // sent when not empty
  std::string protocol;       // Sec-WebSocket-Protocol
};

// The HTTP request read by `TcpWebSocket::read_request`. The views stay
// valid until the stream's next `read_request` or its end.
struct UpgradeHead {
  // A WebSocket upgrade of version 13 with a key.
  bool websocket = false;
  std::string_view target;
  bool has_origin = false;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> protocols;  // Sec-WebSocket-Protocol
};

class TcpWebSocket : public conn::MessageStream {
 public:
  // Over a socket still to be connected (the client role), on `ex`.
  static std::shared_ptr<TcpWebSocket> make(const boost::asio::any_io_executor& ex);
  // Over an accepted connection (the server role).
  static std::shared_ptr<TcpWebSocket> make(boost::asio::ip::tcp::socket socket);

  // The TCP connection under the WebSocket.
  virtual boost::asio::ip::tcp::socket& socket() = 0;

  // A ping with an empty payload; false when the stream failed.
  virtual boost::asio::awaitable<bool> ping() = 0;
  // A close message without a code; false when the stream failed.
  virtual boost::asio::awaitable<bool> send_close() = 0;
  // From now on a close message from the peer calls `callback` the moment
  // it arrives, and pings and pongs no longer reach `on_control`.
  virtual void on_close_message(std::function<void()> callback) = 0;

  // The client's handshake on the connected socket: the answer's
  // Sec-WebSocket-Protocol (empty when none), or the error's text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> handshake(ClientHandshake request) = 0;

  // The server's side: the HTTP request, its header at most `header_limit`
  // bytes; the error's text when none could be read.
  virtual boost::asio::awaitable<std::expected<UpgradeHead, std::string>> read_request(
      std::size_t header_limit) = 0;
  // Answers the request read with `status`, `text` as the body, and no
  // keep-alive.
  virtual boost::asio::awaitable<void> refuse(unsigned status, std::string text) = 0;
  // Takes the upgrade of the request read (the WebSocket library answers a
  // request that is no upgrade with its own refusal, and fails), answering
  // `protocol` as the subprotocol; `encrypted` sets the message limit.
  virtual boost::asio::awaitable<std::expected<void, std::string>> accept(std::string protocol,
                                                                          bool encrypted) = 0;
  // Takes the upgrade of a request the caller read, answering `protocol`
  // when there is one.
  virtual boost::asio::awaitable<std::expected<void, std::string>> accept(
      const boost::beast::http::request<boost::beast::http::string_body>& request,
      std::optional<std::string> protocol) = 0;

 protected:
  TcpWebSocket() = default;
};

// The stream as the pairing blocks see it, from its upgrade on; nothing else
// reads or writes the stream meanwhile.
std::shared_ptr<ombrel_transport::pair::Channel> pairing_channel(std::shared_ptr<TcpWebSocket> stream);

}  // namespace ombrel_hub_engine::upstream
