// The client handshake of the in-process link over a local socket: Beast's
// handshake for that stream type lives in this translation unit, its
// messages in local_websocket.cpp.
#include "hub/upstream/dial.hpp"
#include "hub/upstream/local_websocket.hpp"

namespace ombrel_hub_engine::upstream::dial {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::shared_ptr<conn::MessageStream>, std::string>> handshake_local(
    asio::local::stream_protocol::socket socket) {
  auto local = make_local_websocket(std::move(socket));
  beast_stream::configure(local->ws(), /*encrypted=*/false);
  auto [ec] = co_await local->ws().async_handshake("localhost", "/", beast_stream::kTuple);
  if (ec) co_return std::unexpected(ec.message());
  std::shared_ptr<conn::MessageStream> stream = std::move(local);
  co_return stream;
}

}  // namespace ombrel_hub_engine::upstream::dial
