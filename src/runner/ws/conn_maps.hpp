// The runner-wide tables a client connection and the sessions share: the
// sessions map and the signal channel.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "common/async/broadcast.hpp"
#include "common/async/mutex.hpp"
#include "runner/session/handle.hpp"

namespace ombrel_runner::ws::conn {

// Session id to handle, behind one asynchronous mutex: every lookup, listing
// and publication takes it exclusively and briefly.
struct Sessions {
  ombrel_config_common::async::AsyncMutex mutex;
  std::unordered_map<session::SessionId, session::SessionHandle> map;
};

std::shared_ptr<Sessions> new_sessions();

// A change notice after every change the session list shows: the number of
// the client connection whose request made the change, 0 for none (what a
// session task sends, as Signal{}).
using Signal = std::uint64_t;
inline constexpr std::size_t kSignalSlots = 64;
using Signals = ombrel_config_common::async::BroadcastSender<Signal>;
Signals new_signals();

// Serialized events for every client of the runner (bell, notify).
inline constexpr std::size_t kEventSlots = 64;
using Events = ombrel_config_common::async::BroadcastSender<std::string>;
Events new_events();

}  // namespace ombrel_runner::ws::conn
