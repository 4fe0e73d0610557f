// Beast's templates for the server's side of the WebSocket over TCP: the
// HTTP request, a refusal, the upgrade (see tcp_websocket_beast.hpp).
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "hub/upstream/tcp_websocket_beast.hpp"

namespace ombrel_hub_engine::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using beast_stream::kTuple;

namespace {

// Keeps a missing field (none) apart from one sent with an empty value (an empty view). The view
// points into `req` and must not outlive it.
std::optional<std::string_view> header(const http::request<http::empty_body>& req, http::field field) {
  const auto it = req.find(field);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

// Reads from the layer under the WebSocket, because no frames exist before the upgrade, and leaves
// the request in `parser_` for `refuse` or the first `accept`.
asio::awaitable<std::expected<UpgradeHead, std::string>> BeastTcpWebSocket::read_request(std::size_t header_limit) {
  beast::flat_buffer buffer;
  // A Beast parser takes a single message, so each call builds a new one; this destroys the
  // earlier request and the text its views point to.
  parser_.emplace();
  parser_->header_limit(header_limit);
  auto [ec, n] = co_await http::async_read(ws().next_layer(), buffer, *parser_, kTuple);
  if (ec) co_return std::unexpected(ec.message());
  const auto& req = parser_->get();
  // A request that is no proper upgrade still yields a head, with `websocket` false, and the
  // caller chooses the answer; the error path means only that reading failed.
  co_return UpgradeHead{.websocket = websocket::is_upgrade(req) && req[http::field::sec_websocket_version] == "13" &&
                                     !req[http::field::sec_websocket_key].empty(),
                        .target = std::string_view(req.target().data(), req.target().size()),
                        .has_origin = req.find(http::field::origin) != req.end(),
                        .authorization = header(req, http::field::authorization),
                        .protocols = header(req, http::field::sec_websocket_protocol)};
}

// Needs a successful `read_request` first, since the HTTP version comes from `parser_`. The result
// of the write is dropped, so the caller does not learn whether the answer went out.
asio::awaitable<void> BeastTcpWebSocket::refuse(unsigned status, std::string text) {
  http::response<http::string_body> res{static_cast<http::status>(status), parser_->get().version()};
  res.body() = std::move(text);
  res.keep_alive(false);
  // Derives Content-Length from the body, so it follows the body's assignment.
  res.prepare_payload();
  co_await http::async_write(ws().next_layer(), res, kTuple);
}

// Hands Beast the request kept in `parser_`, so a successful `read_request` must come first.
asio::awaitable<std::expected<void, std::string>> BeastTcpWebSocket::accept(std::string protocol, bool encrypted) {
  auto& w = ws();
  w.set_option(websocket::stream_base::decorator([protocol = std::move(protocol)](websocket::response_type& res) {
    res.set(http::field::sec_websocket_protocol, protocol);
  }));
  beast_stream::configure(w, encrypted);
  auto [ec] = co_await w.async_accept(parser_->get(), kTuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Does not touch `parser_`; `request` is held by reference and must live until this coroutine
// finishes.
asio::awaitable<std::expected<void, std::string>> BeastTcpWebSocket::accept(
    const http::request<http::string_body>& request, std::optional<std::string> protocol) {
  auto& w = ws();
  beast_stream::configure(w, /*encrypted=*/false);
  if (protocol) {
    w.set_option(websocket::stream_base::decorator([protocol = std::move(*protocol)](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, protocol);
    }));
  }
  auto [ec] = co_await w.async_accept(request, kTuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

}  // namespace ombrel_hub_engine::upstream
