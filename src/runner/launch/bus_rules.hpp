// The user's bus decisions as the runner settings file keeps them, under its
// member "bus": the six gates, the rules and the runner-wide mail switch.
//
// Written (by write(), pretty in the settings file, compact in the
// runner_settings reply; members in this order, every one always unless
// noted):
//   {"gates":{"internal","internal_stone","outbound","inbound","inbound_stone",
//             "stone_internal"},
//    "rules":[{"id","from","to","action","scope","origin","created_ms","max_level"?}],
//    "mail":true}
//   origin {"kind":"user"} or {"kind":"answered","ask_id":…}; max_level only
//   when the rule has one; actions, scopes and levels by name.
// Read (from the settings text, in one pass): objects in any key order or
// arrays in declared order; unknown keys skipped and gone at the next write.
// Absent: gates → the default gates, rules → none, mail → true, a rule's
// scope → "no", its max_level → none; a present gates object needs its first
// five gates. An action or scope is "name" or {"name": null} only; a level is
// read leniently ("lo", "hi", "urg", anything else "norm"; null none).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json_fields.hpp"
#include "proto/json_writer.hpp"
#include "proto/pieces.hpp"

namespace ombrel_runner::runner_settings {

namespace json = ombrel_proto::json;
using ombrel_proto::Action;
using ombrel_proto::BusLevel;

// What else a rule covers; kept and written back, its meaning is the bus's.
enum class RuleScope : std::uint8_t { No, Hub, Tavi };
inline constexpr std::array<std::string_view, 3> kRuleScopeNames = {"no", "hub", "tavi"};

// Where a rule came from: the user, or an answer to a question.
struct BusRuleOrigin {
  enum class Kind : std::uint8_t { User, Answered };
  Kind kind = Kind::User;
  std::string ask_id;  // Answered: the question whose answer made the rule

  static BusRuleOrigin user() { return {}; }
  static BusRuleOrigin answered(std::string ask_id) { return {Kind::Answered, std::move(ask_id)}; }
  friend bool operator==(const BusRuleOrigin&, const BusRuleOrigin&) = default;
};
inline constexpr std::array<std::string_view, 2> kBusRuleOriginNames = {"user", "answered"};

struct BusRule {
  std::string id;    // "r-" and 6 characters
  std::string from;  // a rule side: "*", an address, "kind:<type>" or "runner:<id>"
  std::string to;
  Action action = Action::Allow;
  RuleScope scope = RuleScope::No;
  BusRuleOrigin origin;
  std::uint64_t created_ms = 0;
  std::optional<BusLevel> max_level;
  friend bool operator==(const BusRule&, const BusRule&) = default;
};

// The default decision for each kind of traffic no rule covers. The member
// values are the default gates.
struct BusGates {
  Action internal = Action::Allow;
  Action internal_stone = Action::Ask;
  Action outbound = Action::Allow;
  Action inbound = Action::Allow;
  Action inbound_stone = Action::Deny;
  Action stone_internal = Action::Ask;
  friend bool operator==(const BusGates&, const BusGates&) = default;
};

struct BusRules {
  BusGates gates;
  std::vector<BusRule> rules;  // in the order the bus stored them
  bool mail = true;            // sessions take bus mail unless they say otherwise
  friend bool operator==(const BusRules&, const BusRules&) = default;
};

extern const json::RecordShape kBusGates;  // "struct BusGates", 6 fields
extern const json::RecordShape kBusRule;   // "struct BusRule", 8 fields
extern const json::RecordShape kBusRules;  // "struct BusRules", no count text

json::Status read_value(json::Source& src, RuleScope& out);
json::Status read_value(json::Source& src, BusRuleOrigin& out);
json::Status read_value(json::Source& src, BusRule& out);
json::Status read_value(json::Source& src, BusGates& out);
json::Status read_value(json::Source& src, BusRules& out);

void write(json::Writer& w, const BusRuleOrigin& origin);
void write(json::Writer& w, const BusRule& rule);
void write(json::Writer& w, const BusGates& gates);
void write(json::Writer& w, const BusRules& rules);

}  // namespace ombrel_runner::runner_settings
