// The local socket's listener and the WebSocket upgrade of client links; the
// links' messages are compiled in local_link.cpp.
#include "runner/ws/ws_link.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "proto/frame.hpp"
#include "runner/endpoint/accept.hpp"
#include "runner/log.hpp"
#include "runner/ws/local_link.hpp"
#include "transport/corked_stream.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local_socket = asio::local::stream_protocol::socket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::once_flag allocator_bounded;
// Trims asked for and not yet covered by a trim that started after them.
std::atomic<unsigned> trims_asked{0};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator takes the place of the C library's in the
// checked build; it keeps freed blocks in caches of its own.
extern "C" void __sanitizer_purge_allocator();
#endif

void bound_allocator() {
  std::call_once(allocator_bounded, [] {
    // A fixed threshold also stops the C library from raising it (and its
    // trim threshold) after every large block freed.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedFrom));
    ::mallopt(M_ARENA_MAX, kArenas);
  });
}

void give_back_memory() {
  if (trims_asked.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  unsigned covered = 1;
  for (;;) {
    ::malloc_trim(0);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#endif
    const unsigned left = trims_asked.fetch_sub(covered, std::memory_order_acq_rel) - covered;
    if (left == 0) return;
    // Asked for while this trim ran: memory freed meanwhile may have been
    // passed over, so once more.
    covered = left;
  }
}

std::size_t read_message_max(bool encrypted) {
  return encrypted ? ombrel_proto::FRAME_MAX + 16 : kPlainMessageCap;
}

asio::awaitable<std::expected<std::shared_ptr<Link>, std::string>> accept_local(local_socket socket,
                                                                                  bool encrypted) {
  LocalWebSocket ws(std::move(socket));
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
  std::shared_ptr<Link> link = make_local_link(std::move(ws), limit);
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
