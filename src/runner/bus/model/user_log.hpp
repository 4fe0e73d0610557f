// The user's log on the bus: the system messages the user sent and the
// sessions' answers to them, each with its delivery status; at most 200
// entries, one per message id, oldest first. Changed entries are noted until
// the engine takes them to publish.
#pragma once

#include <string_view>
#include <vector>

#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus::model {

inline constexpr std::size_t kHostLogMax = 200;

// A message of the user's log is being sent: its delivery may reach a
// status (on another thread) before its entry is written, and that status
// must not be lost.
void host_sending(Registry& r, std::string_view msg_id);
// The send has ended without writing the entry (or wrote it): forgets it.
void host_sent(Registry& r, std::string_view msg_id);
// Adds the entry, or replaces the one with its id in place. A status its
// delivery reached while it was being sent replaces the entry's own.
void log_host(Registry& r, BusMessage message);
// Sets a logged message's status (or keeps it for a message being sent);
// false when the log does not hold it.
bool host_status(Registry& r, std::string_view msg_id, BusMessageStatus status);
// The entries changed since the last call, in log order, each once.
std::vector<BusMessage> take_host_changed(Registry& r);

}  // namespace ombrel_runner::bus::model
