// TCP_NODELAY for every TCP socket that carries frames. A frame is written
// whole in one call, so nothing is gained by holding a small segment back:
// with Nagle's rule on, a key's frame that follows another small write
// waits for the peer's acknowledgement, which a delayed ACK holds up to
// 40 ms. Set it where the socket is accepted or connected.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace ombrel_config_common {

// Turns Nagle's rule off. A failure (a closed socket) is dropped: the
// connection goes on as it is.
void set_no_delay(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace ombrel_config_common
