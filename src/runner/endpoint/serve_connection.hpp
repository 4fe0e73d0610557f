// One connection of the local endpoint: its first line, read within 10 s and
// at most 65,536 bytes, routes it by its "v". Version 3 is a one-shot bus
// call: the bus answers with one line and the connection closes. Version 4 is
// a plugin link, which the link connection serves for the rest of the
// connection's life. Anything else is refused with one welcome line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runner/endpoint/accept.hpp"

namespace ombrel_runner::endpoint {

inline constexpr std::size_t kFirstLineMax = 65536;
inline constexpr std::chrono::seconds kFirstLineWait{10};

// The refusal every version gets: a welcome line of version 4, with its
// line feed.
std::string refusal_line(std::string_view reason);

// "this runner has no message bus", as a bus answer line.
std::string no_bus_line();

// A connection the link connection takes over: the socket, the first line
// with its line feed (if one came), and the bytes read after it.
struct Handover {
  LocalSocket socket;
  std::string first_line;
  std::string buffered;
  // When the connection was accepted, in clock ticks since boot: a peer
  // process that started later holds a reused pid.
  std::optional<std::uint64_t> accepted_ticks;
};

// Serves one accepted connection, then closes it.
boost::asio::awaitable<void> serve_connection(LocalSocket socket, std::optional<pid_t> pid, Dispatch dispatch);

}  // namespace ombrel_runner::endpoint
