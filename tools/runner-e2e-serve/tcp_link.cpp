/*
 * Turns accepted TCP sockets into WebSocket links that the runner's `handle_conn` can serve. The
 * accept loop gives each socket its own strand and detaches a coroutine there, which reads the
 * HTTP request, sets the stream's options, accepts the upgrade and only then moves the stream into
 * a shared link. A client that fails before that point is dropped without touching the loop.
 */
#include "tcp_link.hpp"

#include <charconv>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "common/no_delay.hpp"
#include "runner/ws/ws_link.hpp"

namespace runner_e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ombrel_runner::ws::conn::Link;
using ombrel_runner::ws::conn::LinkRead;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSubprotocol = "ombrel.v1";

class TcpLink final : public Link {
 public:
  explicit TcpLink(websocket::stream<tcp::socket> ws) : ws_(std::move(ws)) {
    // The callback captures `this`, so a link must stay where it was built; `make_shared` sees to
    // that. Close frames are left out here because `read` reports them as its own kind.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close && on_control) on_control();
    });
  }
  ~TcpLink() override { ws_.control_callback(); }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<LinkRead> read() override {
    // async_read appends to the buffer, so the previous message has to go first.
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
    // A closing handshake by the peer is Close; every other failure, a reset connection for
    // example, is End.
    if (ec == websocket::error::closed) co_return LinkRead{LinkRead::Kind::Close, {}};
    if (ec) co_return LinkRead{LinkRead::Kind::End, {}};
    co_return LinkRead{ws_.got_binary() ? LinkRead::Kind::Binary : LinkRead::Kind::Text,
                       beast::buffers_to_string(buffer_.data())};
  }

  asio::awaitable<bool> write(std::string_view frame, bool = false) override {
    if (closed_) co_return false;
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
    // No close frame is sent. Shutting the socket down makes a pending read fail, so `read`
    // returns End; errors are ignored since the peer may already be gone.
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

 private:
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  bool closed_ = false;
};

// Walks the comma-separated offer: for "chat, ombrel.v1" it compares "chat", then " ombrel.v1"
// with its spaces cut, and returns true. An empty offer is false.
bool offers_subprotocol(std::string_view offered) {
  while (!offered.empty()) {
    const auto comma = offered.find(',');
    std::string_view one = offered.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (one == kSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  return false;
}

asio::awaitable<void> upgrade_and_serve(tcp::socket socket, ombrel_runner::state::RunnerState state,
                                        ombrel_runner::ws::conn::ClientKind kind) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [rec, n] = co_await http::async_read(socket, buffer, request, kTuple);
  if (rec) co_return;
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.read_message_max(ombrel_runner::ws::conn::read_message_max(false));
  ws.auto_fragment(false);
  ws.binary(true);
  const auto offered = request[http::field::sec_websocket_protocol];
  if (offers_subprotocol(std::string_view(offered.data(), offered.size()))) {
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
      r.set(http::field::sec_websocket_protocol, kSubprotocol);
    }));
  }
  // The request was already read from the socket, so it is passed in rather than read again.
  auto [ec] = co_await ws.async_accept(request, kTuple);
  if (ec) co_return;
  std::shared_ptr<Link> link = std::make_shared<TcpLink>(std::move(ws));
  co_await ombrel_runner::ws::conn::handle_conn(std::move(link), std::move(state), nullptr, kind);
}

}  // namespace

// Splits at the last colon, so "[::1]:8080" gives "[::1]" and 8080, and the brackets are then cut.
// The port must be all digits up to 65535: "80x" stops early, an empty one fails to parse, 70000
// is too big.
std::optional<tcp::endpoint> parse_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (err != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

asio::awaitable<void> serve_tcp(tcp::acceptor& acceptor, ombrel_runner::state::RunnerState state,
                                ombrel_runner::ws::conn::ClientKind kind) {
  for (;;) {
    // The socket is accepted onto the strand, so its handlers never overlap even though several
    // threads run the io_context.
    asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    // Closing the acceptor ends the loop; any other accept error just moves on to the next client.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    ombrel_config_common::set_no_delay(socket);
    asio::co_spawn(strand, upgrade_and_serve(std::move(socket), state, kind), asio::detached);
  }
}

}  // namespace runner_e2e
