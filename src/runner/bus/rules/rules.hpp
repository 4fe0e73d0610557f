// The user's rules on who may write to whom, and the decision they give.
//
// A rule names a sender side and a recipient side: "*" (any party; as a
// sender, not under the gate stone_internal, so a provider is caught only by
// a rule that names providers), "kind:<type>", "runner:<id>" (accepted, never
// matches) or an address ("mb-…", "pv-…"). The words after the prefixes and
// whole addresses are 1 to 64 bytes of ASCII letters, digits and "-_.@".
//
// The decision takes the most specific applying rule: the sender side first,
// then the recipient side, then the stricter action; on a full tie the later
// rule in the list. Without one, the gate's action with the level capped at
// "norm". Pure: no state, no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/pieces.hpp"
#include "runner/bus/rules/why.hpp"
#include "runner/launch/bus_rules.hpp"

namespace ombrel_runner::bus::rules {

using ombrel_proto::Action;
using ombrel_proto::BusLevel;
using ombrel_proto::BusRuleInput;
using runner_settings::BusRule;
using runner_settings::BusRules;

inline constexpr std::size_t kMaxRules = 500;

// What a decision knows of a party: its address and its kind (a mailbox's
// session type, "provider" for any other party).
struct PartyKey {
  std::string_view id;
  std::string_view kind;
};

struct Decision {
  Why why;
  Action action = Action::Allow;
  BusLevel max_level = BusLevel::norm;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// From specificity, to specificity (star 0, kind and runner 1, address 2)
// and the action (allow 0, ask 1, deny 2).
struct Score {
  std::uint8_t from = 0;
  std::uint8_t to = 0;
  std::uint8_t action = 0;
  friend auto operator<=>(const Score&, const Score&) = default;
};

// 1 to 64 bytes of ASCII letters, digits, '-', '_', '.' and '@'.
bool word_ok(std::string_view word);
// A rule side after trimming Unicode white space at both ends.
bool valid_side(std::string_view side);

// Adds (no id) or replaces (an id) one rule made by the user; the error
// texts leave the list unchanged.
std::optional<std::string> set_rule(std::vector<BusRule>& rules, const BusRuleInput& input, std::uint64_t now_ms);
// The rule an "always" answer leaves: every rule with the same two sides
// goes, the new one joins at the end (no limit on the count here).
void answered_rule(std::vector<BusRule>& rules, BusRule rule);

// The score of a rule that applies, else none.
std::optional<Score> score(const BusRule& rule, Gate gate, PartyKey from, PartyKey to);
Action gate_action(const BusRules& bus, Gate gate);
Decision decide(const BusRules& bus, Gate gate, PartyKey from, PartyKey to);

}  // namespace ombrel_runner::bus::rules
