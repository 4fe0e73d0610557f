// Beast's templates for the hub's end of the in-process link: the client's
// handshake and the stream's messages, compiled here only.
#include "ardu/pipe_websocket.hpp"
#include "hub/upstream/beast_stream.hpp"

namespace ombrel_ardu_core {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace upstream = ombrel_hub_engine::upstream;

asio::awaitable<std::expected<std::shared_ptr<upstream::conn::MessageStream>, boost::system::error_code>>
handshake_hub_end(PipeEnd end) {
  using CorkedPipe = ombrel_transport::CorkedStream<PipeEnd>;
  websocket::stream<CorkedPipe> ws(std::move(end));
  upstream::beast_stream::configure(ws, false);
  auto [ec] = co_await ws.async_handshake("local", "/", upstream::beast_stream::kTuple);
  if (ec) co_return std::unexpected(ec);
  co_return std::make_shared<upstream::beast_stream::BeastStream<CorkedPipe>>(std::move(ws));
}

}  // namespace ombrel_ardu_core
