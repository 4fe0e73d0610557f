// TCP keep-alive for every connection the hub dials or accepts: a silent peer
// that vanished (a sleeping laptop, a pulled cable) is found in about 20 s
// plus a few probes instead of the kernel's two hours.
#pragma once

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

namespace ombrel_transport {

inline constexpr std::chrono::seconds kKeepaliveIdle{20};
inline constexpr std::chrono::seconds kKeepaliveInterval{5};

// Turns keep-alive on with the idle time and probe interval above; the probe
// count stays the system's. A failure is dropped: the connection simply goes
// on without keep-alive.
void arm_keepalive(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace ombrel_transport
