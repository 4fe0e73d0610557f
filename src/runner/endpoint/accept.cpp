/*
 * Accepts local connections and passes on those from the runner's own user. spawn_accept_loop
 * starts accept_loop as a detached task; for each socket the loop asks peer_of for the kernel's
 * record of the peer, closes it unless the user matches, and otherwise spawns the handler.
 * Refusing a peer keeps the loop going, while an accept error ends it.
 */
#include "runner/endpoint/accept.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/watched.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::endpoint {

namespace asio = boost::asio;

Peer peer_of(int fd) {
  Peer peer;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    // An answer of the wrong length need not set errno, so EINVAL stands in when it is zero.
    peer.error = errno ? errno : EINVAL;
    return peer;
  }
  // The effective user id decides, so even root counts as another user unless the runner runs as
  // root.
  if (cred.uid != ::geteuid()) {
    peer.kind = Peer::Kind::Other;
    peer.uid = cred.uid;
    return peer;
  }
  peer.kind = Peer::Kind::Same;
  // A peer in another process namespace shows as pid 0: not known.
  if (cred.pid > 0) peer.pid = cred.pid;
  return peer;
}

namespace {

asio::awaitable<std::tuple<boost::system::error_code, LocalSocket>> listener_accept(LocalAcceptor& listener) {
  co_return co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> accept_loop(LocalAcceptor listener, Dispatch dispatch, ServeConnection serve,
                                  AcceptNext accept_next) {
  if (!accept_next) accept_next = listener_accept;
  for (;;) {
    // The runtime waits for readiness again on its own when an accept would
    // block; what reaches here is a real failure.
    auto [ec, socket] = co_await accept_next(listener);
    if (ec) break;

    const Peer peer = peer_of(socket.native_handle());
    if (peer.kind == Peer::Kind::Other) {
      log::warn(kEndpointTarget, "endpoint: a connection from another user, closed", {{"uid", peer.uid}});
      // Closing with an error code keeps a failed close from throwing, which would end the loop
      // over one refused peer.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (peer.kind == Peer::Kind::Unknown) {
      log::warn(kEndpointTarget, "endpoint: a connection whose peer cannot be identified, closed",
                {{"error", std::strerror(peer.error)}});
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // The socket moves into the handler while dispatch is copied, since later connections need it
    // too. A peer with no known pid is still served, with an empty optional.
    asio::co_spawn(listener.get_executor(), serve(std::move(socket), peer.pid, dispatch), asio::detached);
  }
  boost::system::error_code ignored;
  listener.close(ignored);
}

void spawn_accept_loop(const asio::any_io_executor& ex, LocalAcceptor listener, Dispatch dispatch,
                       ServeConnection serve) {
  // The listener and both handles move into the loop's coroutine, so the caller need not keep
  // them.
  asio::co_spawn(ex,
                 ombrel_config_common::logging::Watched(
                     "endpoint", accept_loop(std::move(listener), std::move(dispatch), std::move(serve))),
                 asio::detached);
}

}  // namespace ombrel_runner::endpoint
