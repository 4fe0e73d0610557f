/*
 * Turns the user's rule list into a verdict for one sender and one recipient, and edits that list.
 * decide() walks the rules, score() splits both sides with classify() and tests them with
 * matches(), and the highest Score wins; gate_action() answers when nothing applies. set_rule()
 * runs valid_side() before build() stores the sides trimmed, so the sides it stores have one of
 * the forms that classify() tells apart. No lock is taken here: the caller must keep the vector
 * unchanged during a call.
 */
#include "runner/bus/rules/rules.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "common/text.hpp"
#include "runner/bus/ids.hpp"

namespace ombrel_runner::bus::rules {

namespace {

using ombrel_config_common::trim;

enum class SideKind : std::uint8_t { Star, Kind, Runner, Address };

// `rest` is a view into the text given to classify(), so a Side must not outlive the rule it came
// from.
struct Side {
  SideKind kind;
  std::string_view rest;  // the type, the runner id or the whole address
};

// Splits without checking: text with no known prefix becomes an Address and is later compared
// whole with the party's id. "kind:abc" gives Kind with "abc".
Side classify(std::string_view side) {
  if (side == "*") return {SideKind::Star, {}};
  if (side.starts_with("kind:")) return {SideKind::Kind, side.substr(5)};
  if (side.starts_with("runner:")) return {SideKind::Runner, side.substr(7)};
  return {SideKind::Address, side};
}

std::uint8_t specificity(SideKind kind) {
  switch (kind) {
    case SideKind::Star: return 0;
    case SideKind::Kind:
    case SideKind::Runner: return 1;
    case SideKind::Address: return 2;
  }
  return 0;
}

bool matches(const Side& side, PartyKey party) {
  switch (side.kind) {
    case SideKind::Star: return true;
    case SideKind::Kind: return side.rest == party.kind;
    case SideKind::Runner: return false;
    case SideKind::Address: return side.rest == party.id;
  }
  return false;
}

BusRule build(const BusRuleInput& input, std::uint64_t now_ms) {
  BusRule rule;
  // A replacement keeps the id it was given, but its other fields are rebuilt, so created_ms
  // becomes the time of the edit.
  rule.id = input.id ? *input.id : short_id("r-");
  rule.from = std::string(trim(input.from));
  rule.to = std::string(trim(input.to));
  rule.action = input.action;
  rule.scope = runner_settings::RuleScope::No;
  rule.origin = runner_settings::BusRuleOrigin::user();
  rule.created_ms = now_ms;
  rule.max_level = input.max_level;
  return rule;
}

}  // namespace

bool word_ok(std::string_view word) {
  if (word.empty() || word.size() > 64) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '@';
  });
}

bool valid_side(std::string_view side) {
  const auto s = trim(side);
  if (s == "*") return true;
  if (s.starts_with("kind:")) return word_ok(s.substr(5));
  if (s.starts_with("runner:")) return word_ok(s.substr(7));
  if (s.starts_with("mb-") || s.starts_with("pv-")) return word_ok(s);
  return false;
}

std::optional<std::string> set_rule(std::vector<BusRule>& rules, const BusRuleInput& input, std::uint64_t now_ms) {
  for (const auto* side : {&input.from, &input.to}) {
    if (!valid_side(*side)) {
      return fmt::format("`{}` is no rule side: `*`, an address (mb-…, pv-…), `kind:<type>` or `runner:<id>`",
                         *side);
    }
  }
  if (!input.id) {
    // The limit holds for additions; with a full list an existing rule can still be replaced.
    if (rules.size() >= kMaxRules) return fmt::format("at most {} rules", kMaxRules);
    rules.push_back(build(input, now_ms));
    return std::nullopt;
  }
  // The rule is replaced in its place, which matters because decide() settles full ties by list
  // position.
  auto it = std::find_if(rules.begin(), rules.end(), [&](const BusRule& r) { return r.id == *input.id; });
  if (it == rules.end()) return fmt::format("no rule {}", *input.id);
  *it = build(input, now_ms);
  return std::nullopt;
}

void answered_rule(std::vector<BusRule>& rules, BusRule rule) {
  // `rule` is a copy of its own, so erasing cannot invalidate it even when it was copied from this
  // list.
  std::erase_if(rules, [&](const BusRule& r) { return r.from == rule.from && r.to == rule.to; });
  rules.push_back(std::move(rule));
}

std::optional<Score> score(const BusRule& rule, Gate gate, PartyKey from, PartyKey to) {
  const Side f = classify(trim(rule.from));
  const Side t = classify(trim(rule.to));
  if (gate == Gate::stone_internal && f.kind == SideKind::Star) return std::nullopt;
  if (!matches(f, from) || !matches(t, to)) return std::nullopt;
  // Fields compare in order: "*" to "mb-1" scores 0,2 and loses to "kind:a" to "*" with 1,0.
  return Score{specificity(f.kind), specificity(t.kind), static_cast<std::uint8_t>(rule.action)};
}

Action gate_action(const BusRules& bus, Gate gate) {
  switch (gate) {
    case Gate::internal: return bus.gates.internal;
    case Gate::internal_stone: return bus.gates.internal_stone;
    case Gate::stone_internal: return bus.gates.stone_internal;
  }
  return bus.gates.internal;
}

Decision decide(const BusRules& bus, Gate gate, PartyKey from, PartyKey to) {
  const BusRule* best = nullptr;
  Score best_score;
  for (const auto& rule : bus.rules) {
    auto s = score(rule, gate, from, to);
    if (!s) continue;
    // Equal scores pass this test too, which is how a later rule replaces an earlier one.
    if (best == nullptr || !(*s < best_score)) {
      best = &rule;
      best_score = *s;
    }
  }
  if (best == nullptr) return Decision{Why::of_gate(gate), gate_action(bus, gate), BusLevel::norm};
  return Decision{Why::of_rule(best->id), best->action, best->max_level.value_or(BusLevel::norm)};
}

}  // namespace ombrel_runner::bus::rules
