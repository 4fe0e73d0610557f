// An in-memory duplex byte pipe: two ends, each an Asio asynchronous stream,
// with a bounded buffer in each direction. The hub and the runner of the
// one-process edition speak WebSocket over it, so their link is the same
// code as a network link without a socket, a port or a cipher.
//
// Semantics follow a connected stream socket: a read completes with what is
// buffered (at least one byte) or waits; a write completes with what fit (at
// least one byte) or waits for room; after one end closes, the other reads
// what was left and then the end of stream, and its writes fail with
// broken_pipe. Handlers never run inside the call that starts an operation.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

namespace ombrel_ardu_core {

inline constexpr std::size_t kPipeBuffer = 65536;

struct PipeState;

class PipeEnd {
 public:
  using executor_type = boost::asio::any_io_executor;

  PipeEnd(PipeEnd&&) noexcept = default;
  PipeEnd& operator=(PipeEnd&&) noexcept = default;
  ~PipeEnd();

  executor_type get_executor() const noexcept { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          start_read({boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)},
                     Handler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          start_write({boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)},
                      Handler(std::move(handler)));
        },
        token, buffers);
  }

  // Ends this end in both directions. Its own waiting operations complete
  // with operation_aborted; the other end is told as a socket's peer is.
  void close();
  bool is_open() const;

 private:
  friend std::pair<PipeEnd, PipeEnd> make_duplex_pipe(executor_type, executor_type, std::size_t);
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  PipeEnd(std::shared_ptr<PipeState> state, int side, executor_type executor)
      : state_(std::move(state)), side_(side), executor_(std::move(executor)) {}
  void start_read(std::vector<boost::asio::mutable_buffer> buffers, Handler handler);
  void start_write(std::vector<boost::asio::const_buffer> buffers, Handler handler);

  std::shared_ptr<PipeState> state_;
  int side_ = 0;
  executor_type executor_;
};

// Two connected ends; each runs its handlers on its own executor.
std::pair<PipeEnd, PipeEnd> make_duplex_pipe(PipeEnd::executor_type first, PipeEnd::executor_type second,
                                             std::size_t buffer = kPipeBuffer);

// What Beast's WebSocket stream calls to end its transport.
void teardown(boost::beast::role_type role, PipeEnd& end, boost::system::error_code& ec);
void beast_close_socket(PipeEnd& end);

template <class Handler>
void async_teardown(boost::beast::role_type, PipeEnd& end, Handler&& handler) {
  end.close();
  boost::asio::post(end.get_executor(),
                    [handler = std::forward<Handler>(handler)]() mutable { std::move(handler)(boost::system::error_code{}); });
}

}  // namespace ombrel_ardu_core
