/*
 * Accepts loopback clients in a loop and gives each one a strand and a coroutine of its own. That
 * coroutine reads the HTTP request by hand, because path and query decide between a control
 * session, a runner's client session and a 404 before any WebSocket exists. The connection then
 * becomes a link for the hub, either by handing the socket over whole or by making an in-process
 * pair whose client end is pumped by two coroutines, one per direction. Both pumps share the
 * stream and stay on its strand.
 */
#include "clients.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/no_delay.hpp"
#include "hub/client_edge.hpp"

namespace hub_e2e {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace hub = ombrel_hub_engine;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Errors come back as the first tuple element instead of being thrown, so each wait below checks
// its own.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// 1,048,576 bytes; Beast fails the read of a longer message, which ends the bridge's read loop.
constexpr std::size_t kBridgeMessageMax = 1 << 20;

// "%41" and "+" decoding of one query value.
std::string url_decode(std::string_view in) {
  std::string out;
  // A "%" without two hex digits after it is kept as it stands: "%41+b%4" becomes "A b%4".
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// The first matching key wins. A key without "=" yields an empty string, while an absent key
// yields nullopt, so "/ws?runner" still counts as naming a runner.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (url_decode(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Carries one WebSocket client on the in-process queues: its messages go on
// the up queue, the down queue's frames go out as messages, and the end
// marker (or the queue's end) closes the WebSocket.
asio::awaitable<void> bridge(std::shared_ptr<websocket::stream<tcp::socket>> ws,
                             hub::client_edge::InProcessClient client) {
  // Captures nothing and takes all it needs as parameters, which live in the coroutine's own
  // frame: this detached writer may outlast the bridge that started it.
  auto down = [](std::shared_ptr<websocket::stream<tcp::socket>> ws,
                 ombrel_config_common::async::QueueReceiver<hub::client_edge::DownItem> rx) -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await rx.receive();
      if (!item || !*item) break;
      auto [ec, n] = co_await ws->async_write(asio::buffer(**item), kTuple);
      if (ec) co_return;
    }
    co_await ws->async_close(websocket::close_code::normal, kTuple);
    // Closing the socket also ends the read pending in the loop below, so the up queue gets closed
    // as well.
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
  };
  asio::co_spawn(ws->get_executor(), down(ws, std::move(client.down)), asio::detached);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, kTuple);
    if (ec) break;
    // Text messages are dropped without ending the session.
    if (!ws->got_binary()) continue;
    const auto data = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    if (!co_await client.up.send(ombrel_proto::Frame(p, p + data.size()))) break;
  }
  // Reached from every exit of the loop, whether the read failed or the queue refused a frame.
  client.up.close();
}

asio::awaitable<void> serve_client(tcp::socket socket, hub::app::App app, ClientOptions options) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [ec, n] = co_await http::async_read(socket, buffer, request, kTuple);
  if (ec) co_return;
  const std::string_view target(request.target().data(), request.target().size());
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  const bool control = path == "/control";
  const bool edge = path == "/ws";
  std::optional<std::string> runner = edge ? query_value(query, "runner") : std::nullopt;
  if ((!control && !(edge && runner)) || !websocket::is_upgrade(request)) {
    http::response<http::string_body> res{http::status::not_found, request.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "not found\n";
    res.prepare_payload();
    res.keep_alive(false);
    co_await http::async_write(socket, res, kTuple);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  // Query values are taken before the request is moved on below, because the query view points
  // into the request's own storage.
  const auto role = hub::authz::SessionRole::from_param(edge ? query_value(query, "role") : std::nullopt);

  std::optional<hub::client_edge::ClientEdge> link;
  if (options.websocket_clients) {
    auto accepted = co_await hub::client_edge::accept_websocket(std::move(socket), std::move(request));
    if (!accepted) co_return;
    link.emplace(std::move(*accepted));
  } else {
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = 30s;
    // A quiet client is never dropped by the WebSocket layer; only the handshakes are limited.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    // The desktop's queues carry a frame of any size (a workspace put may
    // pass the link's frame limit and must reach the hub to be refused).
    ws->read_message_max(kBridgeMessageMax);
    // Sends each queued frame as one unsplit binary message.
    ws->auto_fragment(false);
    ws->binary(true);
    auto [aec] = co_await ws->async_accept(request, kTuple);
    if (aec) co_return;
    auto [edge_side, client_side] = hub::client_edge::make_in_process();
    link.emplace(std::move(edge_side));
    asio::co_spawn(ws->get_executor(), bridge(ws, std::move(client_side)), asio::detached);
  }

  if (control) {
    hub::app::ControlOptions co{.user = std::string("local")};
    if (options.idle) {
      co.idle = *options.idle;
      // Integer arithmetic in milliseconds: an idle limit of 500 gives a tick of 200.
      co.tick = *options.idle * 2 / 5;
    }
    app.spawn_control(std::move(*link), std::move(co));
  } else {
    // The runner is set here: without it, a path other than "/control" has already got its 404.
    app.spawn_edge_a(std::move(*link), std::move(*runner), role);
  }
}

}  // namespace

asio::awaitable<void> accept_clients(std::shared_ptr<tcp::acceptor> acceptor, hub::app::App app,
                                     ClientOptions options) {
  for (;;) {
    // The io_context may run on several threads; the strand keeps one client's coroutines from
    // running at the same time.
    asio::any_io_executor strand = asio::make_strand(app.executor());
    auto [ec, socket] = co_await acceptor->async_accept(strand, kTuple);
    // Closing the acceptor aborts a pending accept, and the open check catches a close that came
    // between two accepts. Other errors cost only that one connection.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    ombrel_config_common::set_no_delay(socket);
    asio::co_spawn(strand, serve_client(std::move(socket), app, options), asio::detached);
  }
}

}  // namespace hub_e2e
