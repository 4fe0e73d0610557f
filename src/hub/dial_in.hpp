// The hub outlet's accept loop: the TCP listener through which runners and
// clients dial in once the hub is exposed.
//
// Stand-in: the upgrade checks, Noise legs, pairing and enrolment are not
// built yet, so each accepted connection is closed at once. The loop runs
// until its listener is closed (`AcceptTask::stop`).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ombrel_hub_engine::dial_in {

// What the loop is given besides its listener; the later outlet reads these.
struct AcceptContext {
  std::optional<std::string> enroll_key;
  std::optional<std::string> local_secret;
};

// Accepts until the listener is closed; each connection is closed.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                         AcceptContext context);

}  // namespace ombrel_hub_engine::dial_in
