// The dial: resolve, connect, then the WebSocket's handshake through
// tcp_websocket.hpp, whose Beast code is compiled there once.
#include "hub/upstream/dial.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/oneshot.hpp"
#include "common/no_delay.hpp"
#include "hub/upstream/tcp_websocket.hpp"
#include "transport/addr.hpp"
#include "transport/bearer.hpp"
#include "transport/keepalive.hpp"

namespace ombrel_hub_engine::upstream::dial {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
namespace async = ombrel_config_common::async;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One dial in progress, on its strand. The stream is built here, in place,
// and stays owned by the dial until both the deadline and the dial's own
// steps have finished; only then does the link take it over.
struct DialOp {
  explicit DialOp(const asio::any_io_executor& ex)
      : resolver(ex), stream(TcpWebSocket::make(ex)), timer(ex) {}
  tcp::resolver resolver;
  std::shared_ptr<TcpWebSocket> stream;
  asio::steady_timer timer;
  bool timed_out = false;
  bool done = false;
};

// Ends what the dial waits on when the limit passes first; tells `finished`
// once it is over either way.
asio::awaitable<void> deadline(std::shared_ptr<DialOp> op, std::chrono::steady_clock::duration limit,
                               async::OneshotSender<bool> finished) {
  op->timer.expires_after(limit);
  auto [ec] = co_await op->timer.async_wait(kTuple);
  if (!ec && !op->done) {
    op->timed_out = true;
    op->resolver.cancel();
    op->stream->close();
  }
  finished.send(true);
}

std::string limit_text(std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0) return fmt::format("the runner did not answer within {} s", ms / 1000);
  return fmt::format("the runner did not answer within {} ms", ms);
}

// Connect and handshake; the error's text on failure.
asio::awaitable<std::expected<void, std::string>> connect_and_handshake(DialOp& op,
                                                                        const ombrel_transport::ClientRequest& req,
                                                                        std::chrono::steady_clock::duration limit) {
  auto failed = [&](const boost::system::error_code& ec) {
    return std::unexpected(op.timed_out ? limit_text(limit) : ec.message());
  };
  auto [rec, results] = co_await op.resolver.async_resolve(req.host, req.port, kTuple);
  if (rec || op.timed_out) co_return failed(rec);
  if (results.empty()) co_return std::unexpected(std::string(kNoAddress));
  // Each address in order; the last error stands when none connects. The
  // condition is built outside the co_await (g++ 12 may destroy a
  // capturing temporary there twice).
  const auto go_on = [&op](const boost::system::error_code&, const tcp::endpoint&) { return !op.timed_out; };
  auto& socket = op.stream->socket();
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, go_on, kTuple);
  if (cec || op.timed_out) co_return failed(cec);
  ombrel_transport::arm_keepalive(socket);
  ombrel_config_common::set_no_delay(socket);

  ClientHandshake handshake{.host = std::string(req.request[http::field::host]),
                            .target = std::string(req.request.target()),
                            .authorization = std::string(req.request[http::field::authorization]),
                            .protocol = std::string(req.request[http::field::sec_websocket_protocol])};
  auto chosen = co_await op.stream->handshake(std::move(handshake));
  if (op.timed_out) co_return std::unexpected(limit_text(limit));
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  // The WebSocket library does not check the answer's subprotocol.
  if (chosen->empty()) co_return std::unexpected(std::string("the runner answered without the subprotocol ombrel.v1"));
  if (*chosen != ombrel_transport::kSubprotocol)
    co_return std::unexpected(fmt::format("the runner answered with another subprotocol ({})", *chosen));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<conn::UpstreamConn, std::string>> dial_on_strand(
    std::string runner_id, fanout::Fanout fanout, ombrel_transport::ClientRequest req, DialOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto op = std::make_shared<DialOp>(ex);
  auto [finished_tx, finished_rx] = async::make_oneshot<bool>();
  asio::co_spawn(ex, deadline(op, options.limit, std::move(finished_tx)), asio::detached);
  auto made = co_await connect_and_handshake(*op, req, options.limit);
  op->done = true;
  op->timer.cancel();
  co_await finished_rx.receive();
  if (!made) co_return std::unexpected(std::move(made.error()));

  const std::uint64_t generation = fanout.open_runner(runner_id);
  std::shared_ptr<conn::MessageStream> stream = std::move(op->stream);
  op.reset();
  conn::LinkOptions link{.codec = nullptr, .bus = std::nullopt, .idle = options.idle};
  auto [upstream, reader] = conn::run_tasks_deferred(std::move(stream), std::move(runner_id), {}, std::move(fanout),
                                                     std::move(link));
  std::move(reader).start(generation);
  co_return std::move(upstream);
}

}  // namespace

asio::awaitable<std::expected<conn::UpstreamConn, std::string>> dial(std::string runner_id, fanout::Fanout fanout,
                                                                     std::string addr, std::string token,
                                                                     DialOptions options) {
  auto req = ombrel_transport::bearer_request("ws://" + addr + "/", token);
  if (!req) co_return std::unexpected(conn::error_text(req.error()));
  // Dialled links carry no cipher: a token may only cross the loopback.
  if (!token.empty() && !ombrel_transport::addr_is_local(addr)) co_return std::unexpected(std::string(kClearToken));
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, dial_on_strand(std::move(runner_id), std::move(fanout), std::move(*req), options), asio::use_awaitable);
}

}  // namespace ombrel_hub_engine::upstream::dial
