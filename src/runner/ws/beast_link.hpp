// The WebSocket form of a client link over any stream Beast runs on (a local
// socket, the desktop's in-memory pipe), in the server role. Over a
// `CorkedStream`, a run of messages written back to back leaves in one
// system call. Included only
// by the few translation units that hold the server side's Beast code.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "runner/log.hpp"
#include "runner/ws/conn.hpp"
#include "runner/ws/link.hpp"
#include "transport/corked_stream.hpp"

namespace ombrel_runner::ws::conn {

namespace beast_link_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A read buffer grown past this by one long message is given back after it.
inline constexpr std::size_t kKeptBuffer = std::size_t{1} << 20;

template <class Socket>
class BeastLink final : public Link {
 public:
  BeastLink(websocket::stream<Socket> ws, std::size_t limit) : ws_(std::move(ws)), limit_(limit) {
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
    if (ec == websocket::error::message_too_big) {
      // Beast refuses the message from its frame header, before reading
      // its payload, and has sent the close (1009).
      log::warn(kConnTarget, "a message longer than the link takes — closing the link (1009)",
                {{"limit", limit_}});
      co_return LinkRead{LinkRead::Kind::End, {}};
    }
    if (ec) co_return LinkRead{LinkRead::Kind::End, {}};
    LinkRead out;
    out.kind = ws_.got_binary() ? LinkRead::Kind::Binary : LinkRead::Kind::Text;
    out.bytes = beast::buffers_to_string(buffer_.data());
    if (buffer_.capacity() > kKeptBuffer) {
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    co_return out;
  }

  asio::awaitable<bool> write(std::string_view frame, bool more = false) override {
    if (closed_) co_return false;
    ws_.binary(true);
    if constexpr (ombrel_transport::kCorked<Socket>) ws_.next_layer().hold(more);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(frame.data(), frame.size()), kTuple);
    if constexpr (ombrel_transport::kCorked<Socket>) ws_.next_layer().hold(false);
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
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.shutdown(std::remove_cvref_t<decltype(lowest)>::shutdown_both, ec);
    lowest.close(ec);
  }

  websocket::stream<Socket>& stream() { return ws_; }

 private:
  websocket::stream<Socket> ws_;
  std::size_t limit_;
  beast::flat_buffer buffer_;
  bool closed_ = false;
};

}  // namespace beast_link_detail

// The link over an upgraded WebSocket; `limit` is the largest message it
// reads (`read_message_max`).
template <class Socket>
std::shared_ptr<Link> make_beast_link(boost::beast::websocket::stream<Socket> ws, std::size_t limit) {
  return std::make_shared<beast_link_detail::BeastLink<Socket>>(std::move(ws), limit);
}

}  // namespace ombrel_runner::ws::conn
