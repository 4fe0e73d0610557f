// Beast's templates for the runner's end of the in-process link: the
// server's upgrade and the link's messages, compiled here only.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "ardu/pipe_websocket.hpp"
#include "runner/ws/beast_link.hpp"
#include "runner/ws/ws_link.hpp"
#include "transport/corked_stream.hpp"

namespace ombrel_ardu_core {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace runner_conn = ombrel_runner::ws::conn;

asio::awaitable<std::expected<std::shared_ptr<runner_conn::Link>, boost::system::error_code>> accept_runner_end(
    PipeEnd end) {
  // Both ends hold back the frames of a run, as on a network link: one pass
  // through the pipe for each run instead of one per frame.
  websocket::stream<ombrel_transport::CorkedStream<PipeEnd>> ws(std::move(end));
  const std::size_t limit = runner_conn::read_message_max(false);
  ws.read_message_max(limit);
  ws.auto_fragment(false);
  ws.binary(true);
  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return runner_conn::make_beast_link(std::move(ws), limit);
}

}  // namespace ombrel_ardu_core
