/*
 * Starts a runner inside the benchmark process and talks to it over a Unix socket. The two sides
 * share no event loop: the runner's coroutines run on the io() threads, while a client owns an
 * io_context that moves only inside its own calls. serve_runner has to return before a client
 * connects, since only then is the socket listening. ask is built on send and next.
 */
#include "runner_bench_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "runner/ws/conn.hpp"
#include "runner/ws/ws_link.hpp"
#include "read_ahead.hpp"

namespace ombrel_runner::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;
using json = nlohmann::json;

Runner& serve_runner(const cli::Resolved& config, const fs::path& socket) {
  // Both live for the whole run: the connections use them to the end.
  auto* r = new Runner;
  // Blocks the caller until the io() threads have built the state; a failed build is rethrown
  // here.
  r->state = asio::co_spawn(io(), state::RunnerState::build(config), asio::use_future).get();
  r->socket = socket;
  // A socket file left at this path would make the bind below fail.
  fs::remove(socket);
  auto* acceptor = new local::acceptor(io(), local::endpoint(socket.string()));
  asio::co_spawn(io(), ws::conn::serve_local(*acceptor, r->state, ws::conn::ClientKind::owner), asio::detached);
  return *r;
}

struct Client::Impl {
  asio::io_context ioc;
  websocket::stream<ombrel_bench::ReadAhead<local::socket>> ws{local::socket(ioc)};
  beast::flat_buffer buffer;
};

Client::Client(const fs::path& socket) : impl_(std::make_unique<Impl>()) {
  beast::get_lowest_layer(impl_->ws).connect(local::endpoint(socket.string()));
  impl_->ws.handshake("runner", "/");
  impl_->ws.binary(true);
  impl_->ws.read_message_max(1 << 20);
}

// Defaulted here because unique_ptr can delete Impl only where the type is complete.
Client::~Client() = default;

void Client::send(const std::string& frame) { impl_->ws.write(asio::buffer(frame)); }

std::string Client::next() {
  impl_->buffer.clear();
  impl_->ws.read(impl_->buffer);
  return beast::buffers_to_string(impl_->buffer.data());
}

std::optional<std::string> Client::next_within(std::chrono::milliseconds limit) {
  impl_->buffer.clear();
  bool done = false;
  beast::error_code ec;
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code e, std::size_t) {
    done = true;
    ec = e;
  });
  impl_->ioc.restart();
  impl_->ioc.run_for(limit);
  if (!done) {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).cancel(ignored);
    // The handler refers to done and ec on this stack frame, so the cancelled read must finish
    // before returning. restart is needed because a stopped context would make run return at once.
    impl_->ioc.restart();
    impl_->ioc.run();
    return std::nullopt;
  }
  if (ec) return std::nullopt;
  return beast::buffers_to_string(impl_->buffer.data());
}

json Client::ask(const json& request) {
  std::string frame(1, '\x03');
  frame += request.dump();
  send(frame);
  // Messages of another kind or with another id are dropped, so a caller can't read them
  // afterwards.
  for (;;) {
    const std::string m = next();
    if (m.size() > 1 && m[0] == '\x03') {
      auto j = json::parse(m.substr(1));
      if (j["id"] == request["id"]) return j;
    }
  }
}

}  // namespace ombrel_runner::bench
