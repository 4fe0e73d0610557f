// A read-ahead layer for a benchmark's own WebSocket end: Beast reads a
// message's header in steps of at most 1,536 bytes, which would make the
// benchmark's client, not the program under test, the limit of a stream of
// frames. This layer reads up to 64 KiB at a time and serves Beast's reads,
// synchronous or not, from what it holds. Writes pass straight through.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace ombrel_bench {

// Keeps one flat buffer between Beast and the next layer. A read, synchronous or not, first
// empties the buffer through take(), and the next layer is asked for more only when nothing is
// held, so bytes keep their order. The free teardown functions hand the closing of the connection
// to the next layer. A pending asynchronous read keeps a pointer to this object and a region of
// its buffer, so the object must stay in place and no second read may start until it completes.
template <class Next>
class ReadAhead {
 public:
  using executor_type = typename Next::executor_type;
  static constexpr std::size_t kReadSize = 65536;

  explicit ReadAhead(Next next) : next_(std::move(next)) {}
  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    if (buffer_.size() == 0) {
      const std::size_t got = next_.read_some(buffer_.prepare(kReadSize), ec);
      buffer_.commit(got);
      if (got == 0) return 0;
      // Bytes that arrived count as success even if an error came with them; an error is reported
      // only when nothing was read.
      ec = {};
    }
    return take(buffers);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, MutableBuffers buffers) {
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          if (buffer_.size() > 0) {
            const std::size_t n = take(buffers);
            // The bytes are already copied, but the handler must not run inside the initiating
            // call, so it is deferred to its own executor.
            asio::defer(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::beast::error_code{}, n); });
            return;
          }
          next_.async_read_some(
              buffer_.prepare(kReadSize),
              asio::bind_executor(ex, [this, buffers, h = std::move(handler)](boost::beast::error_code ec,
                                                                              std::size_t got) mutable {
                buffer_.commit(got);
                const std::size_t n = take(buffers);
                // With at least one byte delivered the error is dropped; an end of stream with no
                // bytes gives n = 0 and passes on.
                std::move(h)(n ? boost::beast::error_code{} : ec, n);
              }));
        },
        token, buffers);
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return next_.write_some(buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers) {
    // Copies the smaller of the two sizes and leaves the rest for later reads: 65,536 held bytes
    // serve 42 reads of 1,536 and a last one of 1,024.
    const std::size_t n = boost::asio::buffer_copy(buffers, buffer_.data());
    buffer_.consume(n);
    return n;
  }

  Next next_;
  boost::beast::flat_buffer buffer_;
};

template <class Next>
void teardown(boost::beast::role_type role, ReadAhead<Next>& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  // The using-declaration adds Beast's own overloads to those found through the next layer's
  // namespace, so either kind of layer resolves.
  teardown(role, s.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, ReadAhead<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace ombrel_bench
