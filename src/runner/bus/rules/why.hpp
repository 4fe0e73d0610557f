// Why the bus rules decided as they did: the rule that matched, or the gate
// for the kind of traffic when no rule matched. Every decision carries one;
// its text is shown only when the send is refused, inside
// "the user's rules on this runner do not let you write to {} ({})".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ombrel_runner::bus::rules {

enum class Gate : std::uint8_t { internal, internal_stone, stone_internal };

std::string_view gate_name(Gate gate);

struct Why {
  enum class Kind : std::uint8_t {
    Rule,  // "rule {}" with the rule's id
    Gate,  // "gate {}" with the gate's name
  };
  Kind kind = Kind::Gate;
  std::string rule_id;  // Rule only
  Gate gate = Gate::internal;  // Gate only

  static Why of_rule(std::string id) { return Why{Kind::Rule, std::move(id), Gate::internal}; }
  static Why of_gate(Gate g) { return Why{Kind::Gate, {}, g}; }

  std::string message() const;
  friend bool operator==(const Why&, const Why&) = default;
};

// What a refused sender is told: the recipient as the send named it, and why.
std::string refused_text(std::string_view recipient, const Why& why);

}  // namespace ombrel_runner::bus::rules

template <>
struct fmt::formatter<ombrel_runner::bus::rules::Why> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ombrel_runner::bus::rules::Why& w, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(w.message(), ctx);
  }
};
