// The WebSocket over a local socket, the in-process link's stream (client
// role, see dial.hpp). Its messages are compiled in local_websocket.cpp, its
// handshake in dial_local.cpp; nothing else includes this file.
#pragma once

#include <memory>

#include <boost/asio/local/stream_protocol.hpp>

#include "hub/upstream/beast_stream.hpp"

namespace ombrel_hub_engine::upstream {

using LocalWebSocket =
    beast_stream::BeastStream<beast_stream::CorkedStream<boost::asio::local::stream_protocol::socket>>;

// Over a connected local socket, its handshake still to be made.
std::shared_ptr<LocalWebSocket> make_local_websocket(boost::asio::local::stream_protocol::socket socket);

}  // namespace ombrel_hub_engine::upstream
