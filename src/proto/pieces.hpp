// The pieces that requests, Resize frames and bus calls are made of, with
// their readers: enumerations, the level of a bus message, a mailbox's
// retention, and the three input records of the bus and session-type settings.
//
// Enumerations without data are written as their lower-case name and read
// from the name or from an object whose only key is the name ({"rw": null};
// the buffered path of a request also takes {"rw": {}}). Names match exactly,
// case and all; another name fails with the unknown-variant error listing the
// names in declared order.
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/uuid.hpp"
#include "proto/json_fields.hpp"

namespace ombrel_proto {

using ombrel_config_common::Uuid;
using SessionId = Uuid;

// The kind of client that holds a view.
enum class ViewKind : std::uint8_t { Cli, Browser };
// The access a view declares.
enum class ViewAccess : std::uint8_t { Rw, Ro };
// The user's answer to a bus question.
enum class AskDecision : std::uint8_t { Deny, Once, AlwaysAllow, AlwaysDeny };
// What restoring a saved session does.
enum class RestoreMode : std::uint8_t { Resume, Anyway, Fork, Dismiss };
// How a view asks for its size.
enum class ResizeMode : std::uint8_t { Hard, Soft };
// What a bus gate or rule decides.
enum class Action : std::uint8_t { Allow, Ask, Deny };

// Names and messages of each enumeration without data, in declared order.
template <class E>
struct EnumNames;
template <>
struct EnumNames<ViewKind> {
  static constexpr std::string_view type = "ViewKind";
  static constexpr std::array<std::string_view, 2> names = {"cli", "browser"};
};
template <>
struct EnumNames<ViewAccess> {
  static constexpr std::string_view type = "ViewAccess";
  static constexpr std::array<std::string_view, 2> names = {"rw", "ro"};
};
template <>
struct EnumNames<AskDecision> {
  static constexpr std::string_view type = "AskDecision";
  static constexpr std::array<std::string_view, 4> names = {"deny", "once", "always_allow",
                                                            "always_deny"};
};
template <>
struct EnumNames<RestoreMode> {
  static constexpr std::string_view type = "RestoreMode";
  static constexpr std::array<std::string_view, 4> names = {"resume", "anyway", "fork", "dismiss"};
};
template <>
struct EnumNames<ResizeMode> {
  static constexpr std::string_view type = "ResizeMode";
  static constexpr std::array<std::string_view, 2> names = {"hard", "soft"};
};
template <>
struct EnumNames<Action> {
  static constexpr std::string_view type = "Action";
  static constexpr std::array<std::string_view, 3> names = {"allow", "ask", "deny"};
};

template <class E>
concept UnitEnum = requires { EnumNames<E>::names; };

// The wire name of a value.
template <UnitEnum E>
constexpr std::string_view wire_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <UnitEnum E>
constexpr json::EnumShape enum_shape() {
  return json::EnumShape{EnumNames<E>::type, EnumNames<E>::names};
}

// The value a name gives, exactly; any other name fails with
// "unknown variant `x`, expected …" listing the names in declared order.
template <UnitEnum E>
json::Result<E> from_wire_name(std::string_view name) {
  auto index = json::match_variant(enum_shape<E>(), name);
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

template <UnitEnum E>
json::Status read_value(json::Source& src, E& out) {
  auto index = json::read_unit_enum(src, enum_shape<E>());
  if (!index) return std::unexpected(index.error());
  out = static_cast<E>(*index);
  return {};
}

// The level of a bus message, in increasing urgency.
struct BusLevel {
  enum Value : std::uint8_t { lo, norm, hi, urg };
  Value value = norm;

  constexpr BusLevel() = default;
  constexpr BusLevel(Value v) : value(v) {}  // NOLINT: a level is its value

  // Exactly "lo", "norm", "hi" or "urg" (lower case, untrimmed); else none.
  static std::optional<BusLevel> parse(std::string_view text);
  // Any text: "lo", "hi" and "urg" by name, every other text norm.
  static BusLevel lenient(std::string_view text);
  std::string_view name() const;

  friend constexpr auto operator<=>(BusLevel a, BusLevel b) { return a.value <=> b.value; }
  friend constexpr bool operator==(BusLevel a, BusLevel b) { return a.value == b.value; }
};

// The lenient level of a request or bus-call member: absent or null gives
// none; a string reads by BusLevel::lenient; any other type fails.
json::Status read_lenient_level(json::Source& src, std::optional<BusLevel>& out);

// How long a mailbox outlives its session: a count of hours, or for good.
// Written "permanent" or {"hours": n}; read also as {"permanent": null}.
struct Retention {
  enum class Kind : std::uint8_t { Hours, Permanent };
  Kind kind = Kind::Permanent;
  std::uint32_t hours = 0;

  static Retention permanent() { return {}; }
  static Retention of_hours(std::uint32_t h) { return {Kind::Hours, h}; }
  bool operator==(const Retention&) const = default;
};
inline constexpr std::array<std::string_view, 2> kRetentionNames = {"hours", "permanent"};
json::Status read_value(json::Source& src, Retention& out);

// The bus gates as a client sends them (bus_gates_set "gates").
struct BusGatesInput {
  Action internal = Action::Allow;
  Action internal_stone = Action::Allow;
  Action outbound = Action::Allow;
  Action inbound = Action::Allow;
  Action inbound_stone = Action::Allow;
  std::optional<Action> stone_internal;
};
extern const json::RecordShape kBusGatesInput;
json::Status read_value(json::Source& src, BusGatesInput& out);

// A bus rule as a client sends it (bus_rule_set "rule").
struct BusRuleInput {
  std::optional<std::string> id;
  std::string from;
  std::string to;
  Action action = Action::Allow;
  std::optional<BusLevel> max_level;
};
extern const json::RecordShape kBusRuleInput;
json::Status read_value(json::Source& src, BusRuleInput& out);

// A session type as a client sends it (upsert_session_type "def").
struct SessionTypeInput {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> program;
  std::optional<std::vector<std::string>> args;
  std::optional<std::vector<std::string>> resume_args;
  bool enabled = false;
};
extern const json::RecordShape kSessionTypeInput;
json::Status read_value(json::Source& src, SessionTypeInput& out);

// spawn_with_params "params": (name, value) pairs in order, repeats kept.
using Params = std::vector<std::pair<std::string, std::string>>;

}  // namespace ombrel_proto
