// How a message in a session's hands ends: its turn began (done), the plugin
// refused it or did not take it in time (back to the queue with a back-off
// of 5, 10, 20, 40, then 60 s), or the user withdrew it; a sender's cancel of
// a waiting message, and where one of a sender's messages stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus::model {

std::optional<Queued> done(Registry& r, std::string_view mailbox, std::string_view msg_id);
// The sent log's note of the message says it was delivered.
void mark_delivered(Registry& r, std::string_view msg_id);
bool refused(Registry& r, std::string_view mailbox, std::string_view msg_id, std::uint64_t now);
// As refused, only for a sent entry written under the `since` token.
bool not_taken(Registry& r, std::string_view mailbox, std::string_view msg_id, std::uint64_t since,
               std::uint64_t now);
void count_refusal(Registry& r, std::string_view mailbox, std::string_view msg_id, std::uint64_t now);
bool withdrawn(Registry& r, std::string_view mailbox, std::string_view msg_id);
std::optional<std::string> held_whole(const Registry& r, std::string_view msg_id);
bool cancel(Registry& r, const Sender& sender, std::string_view msg_id);
std::string_view not_withdrawn(const Registry& r, const Sender& sender, std::string_view msg_id);
bool quiet_if_sent(Registry& r, std::string_view mailbox, std::string_view msg_id);
// "queued", "asked", "sent", "at-plugin", "delivered", "gone" or "unknown".
std::string_view status_of(const Registry& r, const Sender& sender, std::string_view msg_id);

}  // namespace ombrel_runner::bus::model
