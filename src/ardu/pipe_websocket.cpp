// Beast's templates for both ends of the in-process link: the server's
// upgrade and the runner's link, the client's handshake and the hub's
// stream. Both ends are the same WebSocket type over the corked pipe, so
// its code is compiled once, here only.
#include "ardu/pipe_websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "hub/upstream/beast_stream.hpp"
#include "runner/ws/beast_link.hpp"
#include "runner/ws/ws_link.hpp"
#include "transport/corked_stream.hpp"

namespace ombrel_ardu_core {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace runner_conn = ombrel_runner::ws::conn;
namespace upstream = ombrel_hub_engine::upstream;

namespace {

// Both ends hold back the frames of a run, as on a network link: one pass
// through the pipe for each run instead of one per frame.
using CorkedPipe = ombrel_transport::CorkedStream<PipeEnd>;

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<runner_conn::Link>, boost::system::error_code>> accept_runner_end(
    PipeEnd end) {
  websocket::stream<CorkedPipe> ws(std::move(end));
  const std::size_t limit = runner_conn::read_message_max(false);
  ws.read_message_max(limit);
  ws.auto_fragment(false);
  ws.binary(true);
  auto [ec] = co_await ws.async_accept(upstream::beast_stream::kTuple);
  if (ec) co_return std::unexpected(ec);
  co_return runner_conn::make_beast_link(std::move(ws), limit);
}

asio::awaitable<std::expected<std::shared_ptr<upstream::conn::MessageStream>, boost::system::error_code>>
handshake_hub_end(PipeEnd end) {
  websocket::stream<CorkedPipe> ws(std::move(end));
  upstream::beast_stream::configure(ws, false);
  auto [ec] = co_await ws.async_handshake("local", "/", upstream::beast_stream::kTuple);
  if (ec) co_return std::unexpected(ec);
  co_return std::make_shared<upstream::beast_stream::BeastStream<CorkedPipe>>(std::move(ws));
}

}  // namespace ombrel_ardu_core
