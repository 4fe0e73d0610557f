// Beast's templates for the messages of the WebSocket over a local socket
// (the link's reads and writes) live in this translation unit, and only
// here: the stream's virtual functions are compiled where it is made.
#include "hub/upstream/local_websocket.hpp"

namespace ombrel_hub_engine::upstream {

std::shared_ptr<LocalWebSocket> make_local_websocket(boost::asio::local::stream_protocol::socket socket) {
  return std::make_shared<LocalWebSocket>(std::in_place, std::move(socket));
}

}  // namespace ombrel_hub_engine::upstream
