// The local endpoint's accept loop.
//
// The endpoint is a Unix-domain socket through which the agents' helpers
// and plugins on this machine reach the runner. The loop accepts one
// connection after another, turns away peers of other users, learns the
// peer's process id, and hands each connection to the endpoint's connection
// handler in a task of its own, so a slow peer never holds up accepting.
//
// Peers are identified by the socket's peer credentials (SO_PEERCRED here;
// the credentials record and the peer-pid option elsewhere). Where the
// usual form serves a connection whose credentials cannot be read, with no
// process id, this loop closes it with a warning instead: a peer that
// cannot be shown to be this user is not let in.
//
// Any accept failure (other than the runtime's own retry of a would-block
// answer) ends the loop for good; it then drops the listening socket, and
// the endpoint accepts nothing more until the runner restarts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "runner/endpoint/bus_calls.hpp"
#include "runner/endpoint/link/links.hpp"

namespace ombrel_runner::endpoint {

inline constexpr std::string_view kEndpointTarget = "ombrel_runner::endpoint";

using LocalSocket = boost::asio::local::stream_protocol::socket;
using LocalAcceptor = boost::asio::local::stream_protocol::acceptor;

// The handles every connection gets its own copy of: the bus, held weakly
// (absent when the message bus is off), the plugin links (absent when the
// endpoint serves none), and the way to the bus's `handle` (empty: every
// bus call is answered as by a runner without a bus).
struct Dispatch {
  std::weak_ptr<bus::Bus> bus;
  std::shared_ptr<link::Links> links;
  BusCall call_bus;

  // The handles of a runner's bus and links. When both are there the links
  // are given the weak bus too, once: links that hold one keep it.
  static Dispatch joined(const std::shared_ptr<bus::Bus>& bus, std::shared_ptr<link::Links> links,
                         BusCall call_bus = {});
};

// The connection handler: the connection, the peer's process id when known,
// and the dispatch's handles. Each call's coroutine may outlive the loop, so
// it must keep what it needs in its parameters, not in a lambda's captures.
using ServeConnection =
    std::function<boost::asio::awaitable<void>(LocalSocket, std::optional<pid_t>, Dispatch)>;

// Who is at the other end of a connected local socket.
struct Peer {
  enum class Kind { Same, Other, Unknown };
  Kind kind = Kind::Unknown;
  uid_t uid = 0;                   // Other: the peer's user id
  std::optional<pid_t> pid;        // Same: the peer's process id, when positive
  int error = 0;                   // Unknown: the errno of the failed read
};
Peer peer_of(int fd);

// Accepts the next connection on the listener: its error, or the connected
// socket. The loop's own is the listener's accept; tests put in one that
// fails, since a real accept failure (no descriptor left, say) cannot be
// caused here without starving the whole process.
using AcceptNext = std::function<
    boost::asio::awaitable<std::tuple<boost::system::error_code, LocalSocket>>(LocalAcceptor&)>;

// The loop itself; owns the listener until it ends.
boost::asio::awaitable<void> accept_loop(LocalAcceptor listener, Dispatch dispatch, ServeConnection serve,
                                         AcceptNext accept_next = {});

// Starts the loop as the long-lived task "endpoint" on `ex`.
void spawn_accept_loop(const boost::asio::any_io_executor& ex, LocalAcceptor listener, Dispatch dispatch,
                       ServeConnection serve);

}  // namespace ombrel_runner::endpoint
