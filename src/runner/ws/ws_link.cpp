// Beast's templates for the server side of client links live in this one
// translation unit.
#include "runner/ws/ws_link.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "proto/frame.hpp"
#include "runner/endpoint/accept.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local_socket = asio::local::stream_protocol::socket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A read buffer grown past this by one long message is given back after it.
constexpr std::size_t kKeptBuffer = std::size_t{1} << 20;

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

  asio::awaitable<bool> write(std::string_view frame) override {
    if (closed_) co_return false;
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(frame.data(), frame.size()), kTuple);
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
    beast::get_lowest_layer(ws_).shutdown(Socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

  websocket::stream<Socket>& stream() { return ws_; }

 private:
  websocket::stream<Socket> ws_;
  std::size_t limit_;
  beast::flat_buffer buffer_;
  bool closed_ = false;
};

}  // namespace

std::size_t read_message_max(bool encrypted) {
  return encrypted ? ombrel_proto::FRAME_MAX + 16 : kPlainMessageCap;
}

asio::awaitable<std::expected<std::shared_ptr<Link>, std::string>> accept_local(local_socket socket,
                                                                                  bool encrypted) {
  websocket::stream<local_socket> ws(std::move(socket));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  const std::size_t limit = read_message_max(encrypted);
  ws.read_message_max(limit);
  ws.auto_fragment(false);
  ws.binary(true);
  auto [ec] = co_await ws.async_accept(kTuple);
  if (ec) co_return std::unexpected(ec.message());
  std::shared_ptr<Link> link = std::make_shared<BeastLink<local_socket>>(std::move(ws), limit);
  co_return link;
}

namespace {

asio::awaitable<void> upgrade_and_serve(local_socket socket, state::RunnerState state, ClientKind kind,
                                        ConnOptions options) {
  auto link = co_await accept_local(std::move(socket));
  if (!link) {
    OMBREL_LOG(log::Level::debug, kConnTarget, "websocket upgrade failed", {"error", link.error()});
    co_return;
  }
  co_await handle_conn(std::move(*link), std::move(state), nullptr, kind, options);
}

}  // namespace

std::expected<asio::local::stream_protocol::acceptor, std::string> listen_local(const asio::any_io_executor& ex,
                                                                                  const std::filesystem::path& path) {
  using protocol = asio::local::stream_protocol;
  protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(protocol(), ec);
  if (!ec) acceptor.bind(protocol::endpoint(path.string()), ec);
  if (ec) return std::unexpected(ec.message());
  // Before listen no peer can connect, so the file is private before
  // anyone can use it, whatever the umask made it.
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) return std::unexpected(std::string(std::strerror(errno)));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

std::chrono::milliseconds AcceptBackoff::failed() {
  last_ = failures_ == 0 ? kFirst : std::min(last_ * 2, kLongest);
  ++failures_;
  return last_;
}

namespace {

// Whether a peer may use the link: this user, or root.
bool admitted(const endpoint::Peer& peer, local_socket& socket) {
  using Kind = endpoint::Peer::Kind;
  if (peer.kind == Kind::Same || (peer.kind == Kind::Other && peer.uid == 0)) return true;
  if (peer.kind == Kind::Other) {
    log::warn(kConnTarget, "a client of another user, closed", {{"uid", peer.uid}});
  } else {
    log::warn(kConnTarget, "a client whose peer cannot be identified, closed", {{"error", std::strerror(peer.error)}});
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  return false;
}

}  // namespace

asio::awaitable<void> serve_local(asio::local::stream_protocol::acceptor& acceptor, state::RunnerState state,
                                  ClientKind kind, ConnOptions options) {
  AcceptBackoff backoff;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      const auto wait = backoff.failed();
      if (backoff.failures() == 1) {
        log::warn(kConnTarget, "accepting a client failed — pausing before the next accept",
                  {{"error", ec.message()}});
      }
      pause.expires_after(wait);
      co_await pause.async_wait(kTuple);
      continue;
    }
    backoff.succeeded();
    if (!admitted(endpoint::peer_of(socket.native_handle()), socket)) continue;
    asio::co_spawn(strand, upgrade_and_serve(std::move(socket), state, kind, options), asio::detached);
  }
}

}  // namespace ombrel_runner::ws::conn
