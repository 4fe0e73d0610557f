// The runner-wide channels a session task tells its changes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/async/broadcast.hpp"

namespace ombrel_runner::session {

// A change notice after every change the session list shows: the number of
// the client connection whose request made the change and which has already
// sent its own client the fresh list; 0 names no connection (what a session
// task sends).
using Change = std::uint64_t;
inline constexpr std::size_t kChangeSlots = 64;
using Changes = ombrel_config_common::async::BroadcastSender<Change>;
using ChangeReceiver = ombrel_config_common::async::BroadcastReceiver<Change>;
Changes new_changes();

// The JSON text of one runner event that every client sees (bell, notify).
inline constexpr std::size_t kEventSlots = 64;
using Events = ombrel_config_common::async::BroadcastSender<std::string>;
Events new_events();

}  // namespace ombrel_runner::session
