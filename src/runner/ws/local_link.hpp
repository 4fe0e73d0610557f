// The client link over an upgraded WebSocket on a local socket. Its messages
// (Beast's read, write and ping for this stream type) are compiled in
// local_link.cpp alone; the upgrade is in ws_link.cpp, so neither file
// carries both halves of Beast's WebSocket code.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include "runner/ws/link.hpp"
#include "transport/corked_stream.hpp"

namespace ombrel_runner::ws::conn {

// Corked: a run of frames written back to back leaves in one system call.
using LocalWebSocket =
    boost::beast::websocket::stream<ombrel_transport::CorkedStream<boost::asio::local::stream_protocol::socket>>;

// The link over `ws`, upgraded; `limit` is the largest message it reads.
std::shared_ptr<Link> make_local_link(LocalWebSocket ws, std::size_t limit);

}  // namespace ombrel_runner::ws::conn
