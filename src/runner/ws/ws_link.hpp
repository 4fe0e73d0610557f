// The WebSocket form of a client link (RFC 6455, through Boost.Beast) over a
// connected local stream socket, in the server role.
//
// Differences from a general WebSocket server: only binary messages carry
// frames; no compression; no idle timer of the WebSocket layer itself, since
// the connection has its own idle rule. How long a message may be depends on
// the link: an encrypted link carries one sealed frame per message, so a
// message above the seal's ceiling can never be opened and ends the link; a
// plain link carries JSON and Stdin frames of any length (a large paste, a
// long request) up to a cap that only bounds the memory one message may
// take. Either way a longer message ends the link with close code 1009.
//
// Local sockets are served to this user (or root) only: the socket file is
// made 0600, and every accepted peer's credentials are checked, since the
// folder holding the socket may be open to others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "runner/state/state.hpp"
#include "runner/ws/conn.hpp"
#include "runner/ws/link.hpp"

namespace ombrel_runner::ws::conn {

// The longest message of a link that is not encrypted. A paste of several
// megabytes is read whole; beyond this one message could hold a large part
// of the process's memory (it is held twice while it is handed on).
inline constexpr std::size_t kPlainMessageCap = std::size_t{16} << 20;

// The largest message a link reads: one sealed frame when the link is
// encrypted (a frame plus the seal's tag), else kPlainMessageCap.
std::size_t read_message_max(bool encrypted);

// The allocator under many links. A link may bring messages of up to
// kPlainMessageCap; freed, such a burst would stay with the process (the C
// library keeps freed heap memory, grows the size above which it maps
// blocks of their own after each large free, and keeps an arena per thread
// that allocated at once). So, once per process: blocks of kMappedFrom
// bytes or more are always mapped on their own and unmapped when freed, and
// at most kArenas arenas are made. Called when the runner starts and again,
// harmlessly, by every connection.
inline constexpr std::size_t kMappedFrom = std::size_t{256} << 10;
inline constexpr int kArenas = 4;
void bound_allocator();

// Hands the process's freed memory back to the system. Called when a link
// that read at least kTrimAfter bytes has closed; calls made while one runs
// make it go once more instead of running beside it.
inline constexpr std::uint64_t kTrimAfter = std::uint64_t{1} << 20;
void give_back_memory();

// Takes the WebSocket upgrade on a connected socket and gives the link. The
// socket's executor should be a strand: the link's operations run on it.
boost::asio::awaitable<std::expected<std::shared_ptr<Link>, std::string>> accept_local(
    boost::asio::local::stream_protocol::socket socket, bool encrypted = false);

// A listening local socket at `path`, its file made 0600 before it takes
// any connection; the error's text when it cannot be made.
std::expected<boost::asio::local::stream_protocol::acceptor, std::string> listen_local(
    const boost::asio::any_io_executor& ex, const std::filesystem::path& path);

// The pause after a failed accept. A failure that repeats at once (no
// descriptor left, say) would otherwise spin: each failure in a row doubles
// the pause, from 10 ms up to 1 s, and an accept that succeeds starts over.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kLongest{1000};

  // Notes one failure; the pause before the next accept.
  std::chrono::milliseconds failed();
  // Notes a success, which ends a run of failures.
  void succeeded() { failures_ = 0; }
  // Failures in a row so far; 1 on the first of a run.
  std::uint64_t failures() const { return failures_; }

 private:
  std::uint64_t failures_ = 0;
  std::chrono::milliseconds last_{0};
};

// Accepts clients on a listening local socket until it is closed: each
// peer that is this user or root on a strand of its own, with the WebSocket
// upgrade, then `handle_conn` with no codec and the given kind; any other
// peer is closed unserved. A failed accept pauses the loop (AcceptBackoff)
// with one warning per run of failures.
boost::asio::awaitable<void> serve_local(boost::asio::local::stream_protocol::acceptor& acceptor,
                                         state::RunnerState state, ClientKind kind, ConnOptions options = {});

}  // namespace ombrel_runner::ws::conn
