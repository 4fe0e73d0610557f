/*
 * Puts a decision into words: message() names the rule by its id or the gate through gate_name(),
 * and refused_text() wraps that reason in the full sentence meant for a sender who was turned
 * away.
 */
#include "runner/bus/rules/why.hpp"

namespace ombrel_runner::bus::rules {

std::string_view gate_name(Gate gate) {
  switch (gate) {
    case Gate::internal: return "internal";
    case Gate::internal_stone: return "internal_stone";
    case Gate::stone_internal: return "stone_internal";
  }
  return "internal";
}

std::string Why::message() const {
  if (kind == Kind::Rule) return fmt::format("rule {}", rule_id);
  return fmt::format("gate {}", gate_name(gate));
}

std::string refused_text(std::string_view recipient, const Why& why) {
  return fmt::format("the user's rules on this runner do not let you write to {} ({})", recipient, why.message());
}

}  // namespace ombrel_runner::bus::rules
