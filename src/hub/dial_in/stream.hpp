// The outlet's WebSocket over an accepted TCP connection, shared by the
// connection task's legs.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hub/upstream/tcp_websocket.hpp"

namespace ombrel_hub_engine::dial_in {

using Stream = upstream::TcpWebSocket;

// Closes the WebSocket the way a finished leg does: one close message
// without a status code, written and flushed within `write_limit` (a failure
// is ignored), then the connection dropped. The peer's own close is never
// waited for (Beast's close would), so a peer that never answers it holds
// neither the task nor its address's admission slot.
boost::asio::awaitable<void> send_close(const std::shared_ptr<Stream>& stream,
                                        boost::asio::steady_timer::duration write_limit);

}  // namespace ombrel_hub_engine::dial_in
