/*
 * Converts the bus gates, rules and mail switch between JSON and their structs. Reading is driven
 * by the field tables, with separate readers for scopes and origins, while the write overloads
 * spell out the member order by hand. Nested values go through the overload of their own type, so
 * BusRules calls those for gates and rules, and a rule calls the one for its origin. A member
 * added to a struct therefore needs both a table entry and a line in its write().
 */
#include "runner/launch/bus_rules.hpp"

#include "proto/json_content.hpp"
#include "runner/json_helpers.hpp"

namespace ombrel_runner::runner_settings {

namespace {

using json::field;
using json::Presence;

// Names are matched to enum values by position, here and for the origin kinds, so each name array
// must keep the order of its enum.
constexpr json::EnumShape kRuleScopeShape{"RuleScope", kRuleScopeNames};
constexpr json::TaggedShape kOriginShape{"kind", "BusRuleOrigin", kBusRuleOriginNames};

// Holds only the members that follow the tag of an answered origin, so the record reader can treat
// them as an ordinary struct.
struct Answered {
  std::string ask_id;
};
constexpr json::FieldDesc kAnsweredFields[] = {field<&Answered::ask_id>("ask_id")};
const json::RecordShape kAnswered{"struct variant", "BusRuleOrigin::Answered", kAnsweredFields};

// Given to the max_level field in place of the default reader, so an unfamiliar level name does
// not make the whole rule fail.
json::Status read_level(json::Source& src, std::optional<BusLevel>& out) {
  return ombrel_proto::read_lenient_level(src, out);
}

json::Status read_rules(json::Source& src, std::vector<BusRule>& out) {
  return json::read_value(src, out);
}

constexpr json::FieldDesc kBusGatesFields[] = {
    field<&BusGates::internal>("internal"),
    field<&BusGates::internal_stone>("internal_stone"),
    field<&BusGates::outbound>("outbound"),
    field<&BusGates::inbound>("inbound"),
    field<&BusGates::inbound_stone>("inbound_stone"),
    field<&BusGates::stone_internal>("stone_internal", Presence::Defaulted),
};

constexpr json::FieldDesc kBusRuleFields[] = {
    field<&BusRule::id>("id"),
    field<&BusRule::from>("from"),
    field<&BusRule::to>("to"),
    field<&BusRule::action>("action"),
    field<&BusRule::scope>("scope", Presence::Defaulted),
    field<&BusRule::origin>("origin"),
    field<&BusRule::created_ms>("created_ms"),
    field<&BusRule::max_level, &read_level>("max_level", Presence::OptionalTail),
};

constexpr json::FieldDesc kBusRulesFields[] = {
    field<&BusRules::gates>("gates", Presence::Defaulted),
    field<&BusRules::rules, &read_rules>("rules", Presence::Defaulted),
    field<&BusRules::mail>("mail", Presence::Defaulted),
};

}  // namespace

const json::RecordShape kBusGates{"struct", "BusGates", kBusGatesFields};
const json::RecordShape kBusRule{"struct", "BusRule", kBusRuleFields};
const json::RecordShape kBusRules{"struct", "BusRules", kBusRulesFields};

json::Status read_value(json::Source& src, RuleScope& out) {
  auto index = json::read_unit_enum(src, kRuleScopeShape);
  if (!index) return std::unexpected(index.error());
  // The index is a position in kRuleScopeNames: "hub" gives 1, which is RuleScope::Hub.
  out = static_cast<RuleScope>(*index);
  return {};
}

// Works in two steps, because the kind decides which members are expected. read_tagged finds the
// kind and leaves the other members in rest, which is then read as a source of its own.
json::Status read_value(json::Source& src, BusRuleOrigin& out) {
  json::Content rest;
  auto index = json::read_tagged(src, kOriginShape, rest);
  if (!index) return std::unexpected(index.error());
  json::ContentSource fields(rest);
  if (*index == 0) {
    // The error arose in the buffered members, so it is passed through src, the source of the
    // actual text, before it is returned.
    if (auto s = json::read_unit_variant(fields); !s) return std::unexpected(src.at_value_end(s.error()));
    out = BusRuleOrigin::user();
    return {};
  }
  Answered answered;
  if (auto s = json::read_record(fields, kAnswered, answered); !s) {
    return std::unexpected(src.at_value_end(s.error()));
  }
  // Reached for index 1 alone, since the shape has two names and the first has returned above.
  out = BusRuleOrigin::answered(std::move(answered.ask_id));
  return {};
}

json::Status read_value(json::Source& src, BusRule& out) { return json::read_record(src, kBusRule, out); }
json::Status read_value(json::Source& src, BusGates& out) { return json::read_record(src, kBusGates, out); }
json::Status read_value(json::Source& src, BusRules& out) { return json::read_record(src, kBusRules, out); }

void write(json::Writer& w, const BusRuleOrigin& origin) {
  w.begin_object().str("kind", kBusRuleOriginNames[static_cast<std::size_t>(origin.kind)]);
  // A user origin is written with its kind only, even if ask_id holds text.
  if (origin.kind == BusRuleOrigin::Kind::Answered) w.str("ask_id", origin.ask_id);
  w.end_object();
}

void write(json::Writer& w, const BusRule& rule) {
  using ombrel_proto::wire_name;
  // The chain ends on a key without a value, so the origin must be written next, before any other
  // member.
  w.begin_object()
      .str("id", rule.id)
      .str("from", rule.from)
      .str("to", rule.to)
      .str("action", wire_name(rule.action))
      .str("scope", kRuleScopeNames[static_cast<std::size_t>(rule.scope)])
      .key("origin");
  write(w, rule.origin);
  w.u64("created_ms", rule.created_ms);
  // An absent level leaves the member out instead of writing null.
  if (rule.max_level) w.str("max_level", rule.max_level->name());
  w.end_object();
}

void write(json::Writer& w, const BusGates& g) {
  using ombrel_proto::wire_name;
  w.begin_object()
      .str("internal", wire_name(g.internal))
      .str("internal_stone", wire_name(g.internal_stone))
      .str("outbound", wire_name(g.outbound))
      .str("inbound", wire_name(g.inbound))
      .str("inbound_stone", wire_name(g.inbound_stone))
      .str("stone_internal", wire_name(g.stone_internal))
      .end_object();
}

void write(json::Writer& w, const BusRules& rules) {
  w.begin_object().key("gates");
  write(w, rules.gates);
  w.key("rules").begin_array();
  // Keeps the order of the vector; an empty one still gives an empty array.
  for (const auto& rule : rules.rules) write(w, rule);
  w.end_array().boolean("mail", rules.mail).end_object();
}

}  // namespace ombrel_runner::runner_settings
