// The outlet's WebSocket over an accepted TCP connection, shared by the
// connection task's legs.
#pragma once

#include "hub/upstream/tcp_websocket.hpp"

namespace ombrel_hub_engine::dial_in {

using Stream = upstream::TcpWebSocket;

}  // namespace ombrel_hub_engine::dial_in
