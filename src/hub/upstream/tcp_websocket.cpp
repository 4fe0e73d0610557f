// Beast's templates for the WebSocket over TCP (both roles) live in this
// translation unit, and only here.
#include "hub/upstream/tcp_websocket.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "hub/upstream/beast_stream.hpp"

namespace ombrel_hub_engine::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace tpair = ombrel_transport::pair;
using tcp = asio::ip::tcp;
using beast_stream::kTuple;

namespace {

std::optional<std::string_view> header(const http::request<http::empty_body>& req, http::field field) {
  const auto it = req.find(field);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// Writes of frames already waiting leave together (see corked_stream.hpp).
class Stream final : public beast_stream::BeastStream<beast_stream::CorkedStream<tcp::socket>, TcpWebSocket> {
 public:
  using BeastStream::BeastStream;

  tcp::socket& socket() override { return beast::get_lowest_layer(ws()); }

  void on_close_message(std::function<void()> callback) override {
    ws().control_callback([callback = std::move(callback)](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) callback();
    });
  }

  asio::awaitable<std::expected<std::string, std::string>> handshake(ClientHandshake request) override {
    auto& w = ws();
    beast_stream::configure(w, /*encrypted=*/false);
    w.set_option(websocket::stream_base::decorator(
        [authorization = std::move(request.authorization), protocol = std::move(request.protocol)](
            websocket::request_type& r) {
          if (!authorization.empty()) r.set(http::field::authorization, authorization);
          r.set(http::field::sec_websocket_protocol, protocol);
        }));
    websocket::response_type answer;
    auto [ec] = co_await w.async_handshake(answer, request.host, request.target, kTuple);
    if (ec) co_return std::unexpected(ec.message());
    const auto chosen = answer[http::field::sec_websocket_protocol];
    co_return std::string(chosen.data(), chosen.size());
  }

  asio::awaitable<std::expected<UpgradeHead, std::string>> read_request(std::size_t header_limit) override {
    beast::flat_buffer buffer;
    parser_.emplace();
    parser_->header_limit(header_limit);
    auto [ec, n] = co_await http::async_read(ws().next_layer(), buffer, *parser_, kTuple);
    if (ec) co_return std::unexpected(ec.message());
    const auto& req = parser_->get();
    co_return UpgradeHead{.websocket = websocket::is_upgrade(req) && req[http::field::sec_websocket_version] == "13" &&
                                       !req[http::field::sec_websocket_key].empty(),
                          .target = std::string_view(req.target().data(), req.target().size()),
                          .has_origin = req.find(http::field::origin) != req.end(),
                          .authorization = header(req, http::field::authorization),
                          .protocols = header(req, http::field::sec_websocket_protocol)};
  }

  asio::awaitable<void> refuse(unsigned status, std::string text) override {
    http::response<http::string_body> res{static_cast<http::status>(status), parser_->get().version()};
    res.body() = std::move(text);
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(ws().next_layer(), res, kTuple);
  }

  asio::awaitable<std::expected<void, std::string>> accept(std::string protocol, bool encrypted) override {
    auto& w = ws();
    w.set_option(websocket::stream_base::decorator(
        [protocol = std::move(protocol)](websocket::response_type& res) {
          res.set(http::field::sec_websocket_protocol, protocol);
        }));
    beast_stream::configure(w, encrypted);
    auto [ec] = co_await w.async_accept(parser_->get(), kTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<void, std::string>> accept(const http::request<http::string_body>& request,
                                                           std::optional<std::string> protocol) override {
    auto& w = ws();
    beast_stream::configure(w, /*encrypted=*/false);
    if (protocol) {
      w.set_option(websocket::stream_base::decorator(
          [protocol = std::move(*protocol)](websocket::response_type& res) {
            res.set(http::field::sec_websocket_protocol, protocol);
          }));
    }
    auto [ec] = co_await w.async_accept(request, kTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

 private:
  std::optional<http::request_parser<http::empty_body>> parser_;
};

class PairingChannel final : public tpair::Channel {
 public:
  explicit PairingChannel(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  asio::any_io_executor executor() override { return stream_->executor(); }

  asio::awaitable<tpair::Incoming> next() override {
    auto& ws = stream_->ws();
    buffer_.clear();
    auto [ec, n] = co_await ws.async_read(buffer_, kTuple);
    tpair::Incoming m;
    if (ec == websocket::error::closed) {
      m.kind = tpair::Incoming::Kind::Close;
      const auto& reason = ws.reason();
      m.detail = reason.code == websocket::close_code::none
                     ? std::string("no status")
                     : "code " + std::to_string(static_cast<unsigned>(reason.code)) +
                           (reason.reason.empty() ? std::string()
                                                 : ", \"" + std::string(reason.reason.data(), reason.reason.size()) + "\"");
      co_return m;
    }
    if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      m.kind = tpair::Incoming::Kind::Ended;
      co_return m;
    }
    if (ec) {
      m.kind = tpair::Incoming::Kind::Failed;
      m.detail = ec.message();
      co_return m;
    }
    const auto data = buffer_.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    m.kind = ws.got_binary() ? tpair::Incoming::Kind::Binary : tpair::Incoming::Kind::Text;
    m.payload.assign(p, p + data.size());
    co_return m;
  }

  asio::awaitable<std::expected<void, std::string>> send(tpair::Bytes message) override {
    auto& ws = stream_->ws();
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(message.data(), message.size()), kTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  void close() override { stream_->close(); }

 private:
  std::shared_ptr<Stream> stream_;
  beast::flat_buffer buffer_;
};

}  // namespace

std::shared_ptr<TcpWebSocket> TcpWebSocket::make(const asio::any_io_executor& ex) {
  return std::make_shared<Stream>(std::in_place, ex);
}

std::shared_ptr<TcpWebSocket> TcpWebSocket::make(tcp::socket socket) {
  return std::make_shared<Stream>(std::in_place, std::move(socket));
}

std::shared_ptr<tpair::Channel> pairing_channel(std::shared_ptr<TcpWebSocket> stream) {
  // `make` is the only way to a TcpWebSocket, and it makes a `Stream`.
  return std::make_shared<PairingChannel>(std::static_pointer_cast<Stream>(std::move(stream)));
}

}  // namespace ombrel_hub_engine::upstream
