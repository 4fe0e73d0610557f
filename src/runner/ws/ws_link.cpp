// Beast's templates for the server side of client links live in this one
// translation unit.
#include "runner/ws/ws_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "proto/frame.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local_socket = asio::local::stream_protocol::socket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Socket>
class BeastLink final : public Link {
 public:
  explicit BeastLink(websocket::stream<Socket> ws) : ws_(std::move(ws)) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close && on_control) on_control();
    });
  }
  ~BeastLink() override { ws_.control_callback(); }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<LinkRead> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
    if (ec == websocket::error::closed) co_return LinkRead{LinkRead::Kind::Close, {}};
    if (ec) co_return LinkRead{LinkRead::Kind::End, {}};
    LinkRead out;
    out.kind = ws_.got_binary() ? LinkRead::Kind::Binary : LinkRead::Kind::Text;
    out.bytes = beast::buffers_to_string(buffer_.data());
    co_return out;
  }

  asio::awaitable<bool> write(std::string_view frame) override {
    if (closed_) co_return false;
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(frame.data(), frame.size()), kTuple);
    co_return !ec;
  }

  asio::awaitable<bool> ping() override {
    if (closed_) co_return false;
    auto [ec] = co_await ws_.async_ping({}, kTuple);
    co_return !ec;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(Socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

  websocket::stream<Socket>& stream() { return ws_; }

 private:
  websocket::stream<Socket> ws_;
  beast::flat_buffer buffer_;
  bool closed_ = false;
};

}  // namespace

std::size_t read_message_max(bool encrypted) {
  return ombrel_proto::FRAME_MAX + (encrypted ? 16 : 0);
}

asio::awaitable<std::expected<std::shared_ptr<Link>, std::string>> accept_local(local_socket socket,
                                                                                  bool encrypted) {
  websocket::stream<local_socket> ws(std::move(socket));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(read_message_max(encrypted));
  ws.auto_fragment(false);
  ws.binary(true);
  auto [ec] = co_await ws.async_accept(kTuple);
  if (ec) co_return std::unexpected(ec.message());
  std::shared_ptr<Link> link = std::make_shared<BeastLink<local_socket>>(std::move(ws));
  co_return link;
}

namespace {

asio::awaitable<void> upgrade_and_serve(local_socket socket, state::RunnerState state, ClientKind kind,
                                        ConnOptions options) {
  auto link = co_await accept_local(std::move(socket));
  if (!link) {
    OMBREL_LOG(log::Level::debug, kConnTarget, "websocket upgrade failed", {"error", link.error()});
    co_return;
  }
  co_await handle_conn(std::move(*link), std::move(state), nullptr, kind, options);
}

}  // namespace

asio::awaitable<void> serve_local(asio::local::stream_protocol::acceptor& acceptor, state::RunnerState state,
                                  ClientKind kind, ConnOptions options) {
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(strand, upgrade_and_serve(std::move(socket), state, kind, options), asio::detached);
  }
}

}  // namespace ombrel_runner::ws::conn
