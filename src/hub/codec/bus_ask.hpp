// The hub's reader of one question waiting for the user (`BusAsk`, an element
// of the bus view's "asks") with its kind (`BusAskKind`).
//
// A question is one flat object: its five own members and, in the same
// object, "kind" (a name, or its position 0–2) with the kind's members.
// It has no array form. The own members are read as they stand; every other
// member waits in a buffer, and once the object has ended the kind is read
// from there, then the kind's members. So the failures come in that order:
// the own members' type and duplicate faults, an absent own member, the
// faults of "kind", then those of the kind's members. Unknown members (also
// another kind's) are skipped, also when given twice.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/uuid.hpp"
#include "hub/codec/failures.hpp"
#include "proto/json_fields.hpp"

namespace ombrel_hub_engine::codec {

struct BusAskKind {
  // Let a message through.
  struct Message {
    std::string to;
    std::string to_name;
    std::string text;
    bool from_provider = false;
    bool no_always_allow = false;
    friend bool operator==(const Message&, const Message&) = default;
  };
  // Start a session of a type in a folder.
  struct Spawn {
    std::string session_type;
    std::string cwd;
    std::string why;
    friend bool operator==(const Spawn&, const Spawn&) = default;
  };
  // End a session.
  struct EndSession {
    ombrel_config_common::Uuid session_id;
    std::string why;
    friend bool operator==(const EndSession&, const EndSession&) = default;
  };
  // In the order of kBusAskKinds.
  using Value = std::variant<Message, Spawn, EndSession>;
  // Starts as a Message (see Event::value for why it is spelled out).
  Value value = Message{};
  friend bool operator==(const BusAskKind&, const BusAskKind&) = default;
};

// The "kind" names; a kind's position is its number.
inline constexpr std::array<std::string_view, 3> kBusAskKinds = {"message", "spawn",
                                                                 "end_session"};

struct BusAsk {
  std::string ask_id;
  std::string from;
  std::string from_name;
  std::uint64_t at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  BusAskKind kind;
  friend bool operator==(const BusAsk&, const BusAsk&) = default;
};

// The own members; the kinds' members.
extern const json::RecordShape kBusAskShape;
extern const std::array<json::RecordShape, 3> kBusAskKindShapes;

// Reads one buffered question. A list of them ("asks") reads with the kit's
// sequence reader: anything but an array, null included, fails as
// "invalid type: …, expected a sequence".
json::Status read_value(json::Source& src, BusAsk& out);

}  // namespace ombrel_hub_engine::codec
