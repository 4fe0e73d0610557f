// The client handshake of the in-process link over a local socket. Beast's
// templates for the WebSocket over a local socket live in this translation
// unit, and only here.
#include <boost/asio/local/stream_protocol.hpp>

#include "hub/upstream/beast_stream.hpp"
#include "hub/upstream/dial.hpp"

namespace ombrel_hub_engine::upstream::dial {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::shared_ptr<conn::MessageStream>, std::string>> handshake_local(
    asio::local::stream_protocol::socket socket) {
  auto local = std::make_shared<
      beast_stream::BeastStream<beast_stream::CorkedStream<asio::local::stream_protocol::socket>>>(
      std::in_place, std::move(socket));
  beast_stream::configure(local->ws(), /*encrypted=*/false);
  auto [ec] = co_await local->ws().async_handshake("localhost", "/", beast_stream::kTuple);
  if (ec) co_return std::unexpected(ec.message());
  std::shared_ptr<conn::MessageStream> stream = std::move(local);
  co_return stream;
}

}  // namespace ombrel_hub_engine::upstream::dial
