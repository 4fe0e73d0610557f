// Beast's templates for the client's handshake of the WebSocket over TCP
// (see tcp_websocket_beast.hpp).
#include "hub/upstream/tcp_websocket_beast.hpp"

namespace ombrel_hub_engine::upstream {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Runs the client's side of the upgrade; the socket must be connected already. `host` and `target`
// stay in this coroutine's frame while the handshake is pending.
asio::awaitable<std::expected<std::string, std::string>> BeastTcpWebSocket::handshake(ClientHandshake request) {
  auto& w = ws();
  beast_stream::configure(w, /*encrypted=*/false);
  // Beast calls this while it builds the upgrade request, so it is set before `async_handshake`
  // and owns its strings.
  w.set_option(websocket::stream_base::decorator(
      [authorization = std::move(request.authorization), protocol = std::move(request.protocol)](
          websocket::request_type& r) {
        if (!authorization.empty()) r.set(http::field::authorization, authorization);
        r.set(http::field::sec_websocket_protocol, protocol);
      }));
  websocket::response_type answer;
  auto [ec] = co_await w.async_handshake(answer, request.host, request.target, beast_stream::kTuple);
  if (ec) co_return std::unexpected(ec.message());
  // An absent field reads as an empty view, hence the empty string.
  const auto chosen = answer[http::field::sec_websocket_protocol];
  co_return std::string(chosen.data(), chosen.size());
}

}  // namespace ombrel_hub_engine::upstream
