// The two ends of the in-process link as WebSockets over the corked
// in-memory pipe. Beast's code for them is compiled once, in
// pipe_websocket.cpp; the join reaches it through these functions and the
// links' own virtual interfaces (one call per message, none per byte), so
// it includes no Beast WebSocket header.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "ardu/duplex_pipe.hpp"

namespace ombrel_runner::ws::conn {
class Link;
}
namespace ombrel_hub_engine::upstream::conn {
class MessageStream;
}

namespace ombrel_ardu_core {

// The runner's end as its socket links have it: whole messages (Beast would
// cut each into 4 KiB pieces) and the plain link's message cap. Takes the
// upgrade as the server, then is the runner's link.
boost::asio::awaitable<std::expected<std::shared_ptr<ombrel_runner::ws::conn::Link>, boost::system::error_code>>
accept_runner_end(PipeEnd end);

// The hub's end with the hub's WebSocket settings for a plain link. Makes
// the upgrade's handshake as the client, then is the hub's message stream.
boost::asio::awaitable<
    std::expected<std::shared_ptr<ombrel_hub_engine::upstream::conn::MessageStream>, boost::system::error_code>>
handshake_hub_end(PipeEnd end);

}  // namespace ombrel_ardu_core
