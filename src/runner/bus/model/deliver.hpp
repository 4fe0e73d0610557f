// Delivery into hand and onto the link: which waiting messages of a mailbox
// leave its queue, in which order, and what the registry remembers of a
// message while a session's plugin link (pending) or the engine (in_hand)
// holds it; the one urgent brief per mailbox; links coming up and going down.
//
// Delivery order: by effective level, highest first, then `at`, then queue
// position. A message's effective level is the highest aged level among it
// and the later messages of its sender, so no sender's messages overtake each
// other; "lo" ages to "norm" ten minutes after it was sent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus::model {

inline constexpr std::uint64_t kLoAgesMs = 600'000;

// (position in the slice, effective level), in delivery order.
std::vector<std::pair<std::size_t, BusLevel>> order(std::span<const Queued> queue, std::uint64_t now);
// Queued messages plus those the engine holds outside a link.
std::uint64_t queued(const Registry& r, std::string_view mailbox);
// (mailbox, session) of the online, bound mailboxes with mail or held lines.
std::vector<std::pair<std::string, ombrel_proto::SessionId>> due(const Registry& r);
// The whole queue in delivery order, "urg" lowered to "hi"; the queue goes.
std::vector<Queued> drain(Registry& r, std::string_view mailbox, std::uint64_t now);
// Drains into the engine's hands (not while mail is off); sets in_hand.
std::vector<Queued> take_to_hand(Registry& r, std::string_view mailbox, std::uint64_t now);
// One message that is not urgent, or a run of urgent ones, into pending.
std::vector<Queued> to_link(Registry& r, std::string_view mailbox, std::string_view owner, std::uint64_t now);
bool taken(Registry& r, std::string_view mailbox, std::string_view msg_id, std::uint64_t now);
bool briefed(Registry& r, std::string_view mailbox, std::string_view msg_id, std::string_view from_name,
             std::uint64_t now);
void unbrief(Registry& r, std::string_view mailbox, std::string_view msg_id);
// Keeps this owner's taken messages in hand, gives the rest back, clears
// the queue's back-off; copies of what stays in hand.
std::vector<Queued> link_up(Registry& r, std::string_view mailbox, std::string_view owner);
// Gives every message in hand back to the queue; the number given back.
std::size_t link_down(Registry& r, std::string_view mailbox);
// Puts messages at the front of the queue, in the given order.
void requeue(Registry& r, std::string_view mailbox, std::vector<Queued> messages);
void give_back(Registry& r, std::string_view mailbox, std::vector<Pending> entries);

}  // namespace ombrel_runner::bus::model
