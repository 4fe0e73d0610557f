// Exposure changes: a control client's `set_hub_exposure`, once its session
// has checked the role, the loopback flag and the hub id, runs as
// `App::apply_exposure` (declared with the App): under the settings' apply
// lock the version check, the outlet moved with rollback, the advertisement
// switched, then `App::commit_exposure` saves the pair, sets it, raises the
// version and broadcasts "hub_exposure" to every control client.
//
// The outlet follows the pair only when the configuration names an outlet
// address: 127.0.0.1 on its port, or 0.0.0.0 when remote runners are
// allowed. A request equal to the pair in force is still saved and still
// raises the version.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "hub/hub_settings.hpp"

namespace ombrel_hub_engine::exposure {

// Where the outlet listens for a pair.
boost::asio::ip::tcp::endpoint outlet_addr_for(const hub_settings::HubSettings& pair, std::uint16_t port);

// Whether the pair wants the hub advertised.
inline bool advertisement_wanted(const hub_settings::HubSettings& pair) {
  return pair.allow_remote_runners && pair.advertise;
}

}  // namespace ombrel_hub_engine::exposure
