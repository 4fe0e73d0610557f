// The hub outlet: the TCP listener through which runners dial in once the hub
// is exposed. Every accepted connection gets keep-alive and a task of its
// own (`serve_connection`) that runs the upgrade checks and then the leg the
// upgrade names. The loop never waits for those tasks and keeps no handle to
// them; it runs until its listener is closed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hub/control/bus.hpp"
#include "hub/dial_in/admission.hpp"
#include "hub/pending.hpp"
#include "hub/registry.hpp"
#include "hub/upstream/pool.hpp"

namespace ombrel_hub_engine::dial_in {

// The hub's Noise identity as the legs need it.
struct Identity {
  std::array<std::uint8_t, 32> private_key{};
  std::string public_hex;  // 64 lower-case hex digits
};

// What every connection task shares.
struct AcceptContext {
  // The hub's runtime; each connection runs on a strand of it.
  boost::asio::any_io_executor ex;
  std::optional<std::string> enroll_key;
  // The state root's shared secret, read once when the loop starts.
  std::optional<std::string> local_secret;
  std::shared_ptr<registry::Registry> registry;
  std::optional<pending::PendingStore> pending;
  std::optional<upstream::pool::RunnerPool> pool;
  control::ControlBus bus;
  std::optional<Identity> identity;
  std::shared_ptr<Admission> admission = std::make_shared<Admission>();
  // Each wait of the pairing exchange; the wait for the operator's decision.
  std::chrono::steady_clock::duration pairing_limit = std::chrono::seconds(15);
  std::chrono::steady_clock::duration approval_wait = std::chrono::seconds(900);
};

// Accepts until the listener is closed.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                         AcceptContext context);

// One accepted connection, from the upgrade to the end of its leg (a connect
// leg that entered the pool ends here and lives on in the link's tasks).
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const AcceptContext> context);

}  // namespace ombrel_hub_engine::dial_in
