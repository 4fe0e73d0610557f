// Beast's templates for the WebSocket over TCP: its messages (the link's
// reads and writes, pings, closes, the pairing channel's) here; the client's
// handshake and the server's upgrade in tcp_websocket_client.cpp and
// tcp_websocket_server.cpp.
#include "hub/upstream/tcp_websocket.hpp"

#include "hub/upstream/tcp_websocket_beast.hpp"

namespace ombrel_hub_engine::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace tpair = ombrel_transport::pair;
using tcp = asio::ip::tcp;
using beast_stream::kTuple;

tcp::socket& BeastTcpWebSocket::socket() { return beast::get_lowest_layer(ws()); }

// Beast keeps one control callback per stream, so this replaces the one set before. It runs only
// while a read is in progress; pings and pongs reach it and are ignored.
void BeastTcpWebSocket::on_close_message(std::function<void()> callback) {
  ws().control_callback([callback = std::move(callback)](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) callback();
  });
}

namespace {

// Presents the WebSocket as a pairing channel: each read outcome becomes an `Incoming` of some
// kind rather than an error, and the shared stream lives at least as long as the channel. The one
// buffer serves every read, so only one `next` may be pending at a time.
class PairingChannel final : public tpair::Channel {
 public:
  explicit PairingChannel(std::shared_ptr<BeastTcpWebSocket> stream) : stream_(std::move(stream)) {}
  asio::any_io_executor executor() override { return stream_->executor(); }

  asio::awaitable<tpair::Incoming> next() override {
    auto& ws = stream_->ws();
    // Beast appends to the buffer, so without this the previous message would stand in front of
    // the new one.
    buffer_.clear();
    auto [ec, n] = co_await ws.async_read(buffer_, kTuple);
    tpair::Incoming m;
    // The peer's close message arrives as this error, with its code and reason kept in the stream.
    // Code 1000 with the reason "bye" gives `code 1000, "bye"`, without a reason `code 1000`, and
    // a close message without a code gives "no status".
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
    // The connection went without a close message, or this side closed it during or before the
    // read. Neither counts as a failure, so no detail is given.
    if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      m.kind = tpair::Incoming::Kind::Ended;
      co_return m;
    }
    if (ec) {
      m.kind = tpair::Incoming::Kind::Failed;
      m.detail = ec.message();
      co_return m;
    }
    // A flat buffer holds the message in one contiguous piece, so one pointer and a size cover it.
    // The payload is a copy and outlasts the next clear.
    const auto data = buffer_.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    m.kind = ws.got_binary() ? tpair::Incoming::Kind::Binary : tpair::Incoming::Kind::Text;
    m.payload.assign(p, p + data.size());
    co_return m;
  }

  // `message` belongs to the coroutine and so stays valid until the write ends. Beast allows one
  // write at a time, so a send must finish before the next begins.
  asio::awaitable<std::expected<void, std::string>> send(tpair::Bytes message) override {
    auto& ws = stream_->ws();
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(message.data(), message.size()), kTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  void close() override { stream_->close(); }

 private:
  std::shared_ptr<BeastTcpWebSocket> stream_;
  beast::flat_buffer buffer_;
};

}  // namespace

std::shared_ptr<TcpWebSocket> TcpWebSocket::make(const asio::any_io_executor& ex) {
  return std::make_shared<BeastTcpWebSocket>(std::in_place, ex);
}

std::shared_ptr<TcpWebSocket> TcpWebSocket::make(tcp::socket socket) {
  return std::make_shared<BeastTcpWebSocket>(std::in_place, std::move(socket));
}

// The cast is unchecked, so another class derived from `TcpWebSocket` must not be passed in.
std::shared_ptr<tpair::Channel> pairing_channel(std::shared_ptr<TcpWebSocket> stream) {
  // `make` is the only way to a TcpWebSocket, and it makes a `BeastTcpWebSocket`.
  return std::make_shared<PairingChannel>(std::static_pointer_cast<BeastTcpWebSocket>(std::move(stream)));
}

}  // namespace ombrel_hub_engine::upstream
