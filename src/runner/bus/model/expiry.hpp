// How long things wait in the registry: queued messages, taken messages and
// questions about messages expire with a reason for their sender's receipt;
// offline mailboxes whose retention ran out are swept off the bus; and a
// registry just read from the bus file is brought into the state the rest
// of the bus expects (nothing bound, nothing in hand, no orphan queue).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "runner/bus/model/mailboxes.hpp"
#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus::model {

inline constexpr std::uint64_t kRetiredLifeMs = 7'776'000'000;  // 90 days

enum class UndeliveredReason : std::uint8_t { NotTaken, NeverCameUp, MailOff, NotLetThrough, NotConfirmed };

struct Undelivered {
  Sender from;
  UndeliveredReason reason = UndeliveredReason::NotTaken;
  std::string id;
  std::string to;
  Chain chain;
  friend bool operator==(const Undelivered&, const Undelivered&) = default;
};

// `linked`: the mailboxes whose session has a live plugin link now.
std::vector<Undelivered> expire_messages(Registry& r, std::uint64_t now,
                                         const std::set<std::string, std::less<>>& linked);
std::vector<Removal> sweep(Registry& r, std::uint64_t now);
Registry loaded(Registry r, const Limits& limits, std::uint64_t now);

}  // namespace ombrel_runner::bus::model
