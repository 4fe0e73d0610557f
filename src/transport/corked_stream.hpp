// A stream layer under a Beast WebSocket that can hold writes back, so that
// several WebSocket messages leave in one system call.
//
// A link's writer knows when another frame is already waiting behind the
// one it writes. It then sets `hold(true)` for that message: the bytes Beast
// writes for it (header, masked payload) are copied into the layer's buffer
// and the write completes at once. The next write made without holding (the
// last message of the run) sends the held bytes and its own in one gathered
// write. Every message stays one WebSocket message, in order; no message
// waits for a later one that is not already there, so nothing is delayed.
//
// Beast's own writes (a pong, the answer to a close) pass through the same
// layer: made while a run is held they join it and leave with its last
// message, which follows at once. At most `kHoldMax` bytes are held: a write
// that would pass it sends everything instead.
//
// Reads pass straight through.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace ombrel_transport {

template <class Next>
class CorkedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  // The most bytes held back before a write goes out regardless.
  static constexpr std::size_t kHoldMax = 64 * 1024;

  template <class... Args>
    requires std::constructible_from<Next, Args...>
  explicit CorkedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Whether writes made from now on may be held back. The caller clears it
  // for the last message of a run.
  void hold(bool on) noexcept { hold_ = on; }
  // Bytes held back now.
  std::size_t held() const noexcept { return held_.size(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) { start_write(std::move(handler), buffers); }, token,
        buffers);
  }

 private:
  template <class Handler, class ConstBuffers>
  void start_write(Handler handler, const ConstBuffers& buffers) {
    namespace asio = boost::asio;
    const std::size_t n = asio::buffer_size(buffers);
    if (hold_ && held_.size() + n <= kHoldMax) {
      const std::size_t at = held_.size();
      held_.resize(at + n);
      asio::buffer_copy(asio::buffer(held_.data() + at, n), buffers);
      // Never completes inside the call that started it. Deferred, not
      // posted: the completion continues this thread's work and wakes no
      // other thread.
      auto ex = asio::get_associated_executor(handler, next_.get_executor());
      asio::defer(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
      return;
    }
    if (held_.empty()) {
      next_.async_write_some(buffers, std::move(handler));
      return;
    }
    // The held bytes first, then these, in one gathered write. Beast makes
    // one write at a time, so the bytes in flight stay untouched until it
    // completes; they live in `sending_`, which the completion never needs.
    sending_.swap(held_);
    held_.clear();
    auto ex = asio::get_associated_executor(handler, next_.get_executor());
    asio::async_write(next_, boost::beast::buffers_cat(asio::buffer(sending_), buffers),
                      asio::bind_executor(ex, [h = std::move(handler), n](boost::system::error_code ec,
                                                                         std::size_t) mutable {
                        std::move(h)(ec, ec ? std::size_t{0} : n);
                      }));
  }

  Next next_;
  bool hold_ = false;
  std::vector<std::uint8_t> held_;
  std::vector<std::uint8_t> sending_;
};

// Whether a stream type is a corked one, for code that writes runs of
// messages over any stream.
template <class T>
inline constexpr bool kCorked = false;
template <class Next>
inline constexpr bool kCorked<CorkedStream<Next>> = true;

// What Beast's WebSocket stream calls to end its transport: the layer below's
// own teardown.
template <class Next>
void teardown(boost::beast::role_type role, CorkedStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CorkedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace ombrel_transport
