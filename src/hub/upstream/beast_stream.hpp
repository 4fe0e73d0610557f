// The WebSocket form of a link's message stream, through Boost.Beast, for
// any stream socket and either role. Included only by the few translation
// units that hold Beast's code, one per stream type (the hub's own are
// tcp_websocket.cpp and dial_local.cpp).
//
// Differences from Beast's defaults: a message over one frame (plus the
// seal's tag on an encrypted link) ends the stream instead of Beast's 16 MiB;
// no timeouts and no keep-alive pings of Beast's own (the hub never pings,
// and the links keep their own idle rules); no fragmenting of writes. Over
// a `CorkedStream`, a write told that another message follows at once may
// leave with that message in one system call.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "hub/upstream/conn.hpp"
#include "transport/corked_stream.hpp"

namespace ombrel_hub_engine::upstream::beast_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Socket>
void configure(websocket::stream<Socket>& ws, bool encrypted) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(conn::read_message_max(encrypted));
  ws.auto_fragment(false);
  ws.binary(true);
}

using ombrel_transport::CorkedStream;
using ombrel_transport::kCorked;

// `Interface` is the message stream class it implements: a subclass of
// `conn::MessageStream` whose further virtual functions a subclass of this
// one defines (its `ping` and `send_close` override the interface's own).
template <class Socket, class Interface = conn::MessageStream>
class BeastStream : public Interface {
 public:
  explicit BeastStream(websocket::stream<Socket> ws) : ws_(std::move(ws)) { watch_control(); }
  // Builds the WebSocket in place over a socket made from `args` (an
  // executor, a socket), so that it never moves once an operation ran on it.
  template <class... Args>
  explicit BeastStream(std::in_place_t, Args&&... args) : ws_(std::forward<Args>(args)...) {
    watch_control();
  }
  ~BeastStream() override { ws_.control_callback(); }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<conn::Message> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
    if (ec) co_return conn::Message{};
    const auto data = buffer_.cdata();
    conn::Message m;
    m.kind = ws_.got_binary() ? conn::Message::Kind::Binary : conn::Message::Kind::Text;
    m.bytes = conn::Bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    co_return m;
  }

  asio::awaitable<bool> write(conn::Bytes frame, bool more = false) override {
    if (closed_) co_return false;
    if constexpr (kCorked<Socket>) ws_.next_layer().hold(more);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(frame.data(), frame.size()), kTuple);
    if constexpr (kCorked<Socket>) ws_.next_layer().hold(false);
    co_return !ec;
  }

  // A ping with an empty payload; false when the stream failed.
  asio::awaitable<bool> ping() {
    if (closed_) co_return false;
    auto [ec] = co_await ws_.async_ping({}, kTuple);
    co_return !ec;
  }

  // A close message without a code; false when the stream failed.
  asio::awaitable<bool> send_close() {
    if (closed_) co_return false;
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, kTuple);
    co_return !ec;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.shutdown(std::remove_reference_t<decltype(lowest)>::shutdown_both, ec);
    lowest.close(ec);
  }

  websocket::stream<Socket>& ws() { return ws_; }

 private:
  void watch_control() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close && this->on_control) this->on_control();
    });
  }

  websocket::stream<Socket> ws_;
  beast::flat_buffer buffer_;
  bool closed_ = false;
};

}  // namespace ombrel_hub_engine::upstream::beast_stream
