/*
 * Moves an upgraded local-socket WebSocket and its read limit into a link from make_beast_link.
 */
#include "runner/ws/local_link.hpp"

#include "runner/ws/beast_link.hpp"

namespace ombrel_runner::ws::conn {

std::shared_ptr<Link> make_local_link(LocalWebSocket ws, std::size_t limit) {
  return make_beast_link(std::move(ws), limit);
}

}  // namespace ombrel_runner::ws::conn
