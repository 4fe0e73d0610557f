// The outlet's WebSocket over an accepted TCP connection, shared by the
// connection task's legs. Included only by the outlet's Beast units.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "hub/upstream/beast_stream.hpp"

namespace ombrel_hub_engine::dial_in {

// Writes of frames already waiting leave together (see corked_stream.hpp).
using Stream = upstream::beast_stream::BeastStream<upstream::beast_stream::CorkedStream<boost::asio::ip::tcp::socket>>;

}  // namespace ombrel_hub_engine::dial_in
