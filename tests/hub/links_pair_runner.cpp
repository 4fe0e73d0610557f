// The WebSocket runner double of the link tests (PairRunner in
// links_support.hpp): Beast's server side over a local socket, compiled in
// this one file.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "hub/links_support.hpp"

namespace links_test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The runner's end of a connected socket pair, served by one coroutine that accepts the WebSocket
// handshake and then stores each message until a read fails. Writes from the test thread go
// through `run`, which starts them on the same strand, since the stream must not be used from two
// threads at once. `run` blocks its caller, so calling it on that strand would deadlock.
struct PairRunner::State {
  using Ws = websocket::stream<local::socket>;

  explicit State(Io& io) : strand_(io.strand()), ws_(local::socket(strand_)) {}

  bool run(std::function<asio::awaitable<bool>()> make) {
    // A handshake that failed or took over 30 seconds gives false, and nothing is written.
    if (accepted_.wait_for(30s) != std::future_status::ready || !accepted_.get()) return false;
    return asio::co_spawn(strand_, make(), asio::use_future).get();
  }

  asio::awaitable<void> serve() {
    auto [ec] = co_await ws_.async_accept(asio::as_tuple(asio::use_awaitable));
    accepted_promise_.set_value(!ec);
    while (!ec) {
      beast::flat_buffer buffer;
      auto [rec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      std::lock_guard lock(mu_);
      got_.push_back(beast::buffers_to_string(buffer.data()));
    }
    // Also reached when the handshake fails, so the destructor need not sit out its timeout.
    is_ended_ = true;
    ended_.set_value();
  }

  asio::any_io_executor strand_;
  Ws ws_;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::atomic<bool> is_ended_{false};
  std::promise<void> ended_;
  std::promise<bool> accepted_promise_;
  // Must stay below `accepted_promise_`, which it is initialized from; shared because each `run`
  // reads it again.
  std::shared_future<bool> accepted_ = accepted_promise_.get_future().share();
};

PairRunner::PairRunner(Io& io, local::socket& hub_end, std::size_t read_max)
    : state_(std::make_unique<State>(io)) {
  hub_end = local::socket(io.strand());
  asio::local::connect_pair(hub_end, state_->ws_.next_layer());
  // A message larger than `read_max` fails the read and so ends the runner.
  state_->ws_.read_message_max(read_max);
  asio::co_spawn(state_->strand_, state_->serve(), asio::detached);
}

PairRunner::~PairRunner() {
  std::promise<void> done;
  // Closing on the strand makes the pending read fail, so `serve` can finish before the state it
  // uses is freed.
  asio::post(state_->strand_, [&] {
    beast::error_code ec;
    state_->ws_.next_layer().close(ec);
    done.set_value();
  });
  done.get_future().wait();
  state_->ended_.get_future().wait_for(5s);
}

std::vector<std::string> PairRunner::got() {
  std::lock_guard lock(state_->mu_);
  return state_->got_;
}

bool PairRunner::ended() { return state_->is_ended_.load(); }

bool PairRunner::send(std::string data, bool binary) {
  State& s = *state_;
  // The coroutine reads `data` from the lambda object, which `run` keeps alive until the write is
  // done.
  return s.run([&s, data = std::move(data), binary]() -> asio::awaitable<bool> {
    s.ws_.binary(binary);
    auto [ec, n] = co_await s.ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  });
}

// True means the ping was written, not that a pong came back.
bool PairRunner::ping() {
  State& s = *state_;
  return s.run([&s]() -> asio::awaitable<bool> {
    auto [ec] = co_await s.ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  });
}

}  // namespace links_test
