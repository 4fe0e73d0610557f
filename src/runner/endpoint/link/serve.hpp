// The plugin-link connection: a version-4 connection from its first line to
// its end, after the endpoint's first-line reader handed it over.
//
// One task reads the client's lines (one at a time, at most 65,536 bytes
// with the line feed) and acts on them; a writer task writes the link's
// queued lines in order; each bus call of a session runs in a task of its
// own, at most 16 at once. A provider's link passes its lines to the
// provider's handling once introduced (provider.hpp). When the link ends,
// its session is released, the bus is told that a provider's connection
// ended, and the writer writes what was queued before it stops.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runner/endpoint/link/links.hpp"

namespace ombrel_runner::endpoint {
struct Handover;
}

namespace ombrel_runner::endpoint::link {

// The longest line a link reads, its line feed included.
inline constexpr std::size_t kLineMax = 65536;
// Calls of one session link being worked out at once.
inline constexpr int kSessionCallsMax = 16;

boost::asio::awaitable<void> serve_link(Handover conn, std::optional<pid_t> pid, std::shared_ptr<Links> links);

}  // namespace ombrel_runner::endpoint::link
