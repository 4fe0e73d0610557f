// hub-e2e-serve's clients: each WebSocket on the client port, carried to
// the hub as main.cpp describes. Beast's code for them is compiled in
// clients.cpp only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hub/app.hpp"

namespace hub_e2e {

struct ClientOptions {
  // The hub gets the WebSocket link itself instead of the in-process queues.
  bool websocket_clients = false;
  // The control sessions' idle limit (their tick is 2/5 of it).
  std::optional<std::chrono::milliseconds> idle;
};

// Accepts clients until the acceptor is closed, each on a strand of its own.
boost::asio::awaitable<void> accept_clients(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                            ombrel_hub_engine::app::App app, ClientOptions options);

}  // namespace hub_e2e
