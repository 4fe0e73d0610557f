// The reader of a control client's message (frame kind 16, the bytes after
// the kind byte): one JSON value read into a `ControlHello`.
//
// Two forms, as the JSON kit reads any tagged message:
//
//   object      {"op":"put_workspace","base_version":3,"workspace":"{}"}
//               "op" anywhere among the members; the other members are
//               buffered until the object ends, then read by the kind's
//               table; an unknown member is skipped whatever it holds, a
//               known one (or "op") given twice fails; missing members are
//               judged after the object in table order.
//   positional  ["put_workspace","views",3,"{}"]
//               the kind first, then the members in table order; only
//               members with a default may be left off the end, and an
//               element beyond the last member fails.
//
//   kind              members (absent →)
//   hello             topics: [name or index of runners|pending|views] (→ [])
//   put_workspace     name text (→ "views"), base_version u64, workspace text
//   set_hub_exposure  hub_id text|null, base_version u64,
//                     allow_remote_runners bool|null (→ none),
//                     advertise bool|null (→ none)
//
// In the positional form `hub_id` holds its place (null for none) while the
// two flags may be left off. The kind is a string only (a number is the
// wrong type) and matches byte for byte; null is never a text; a u64 has no
// fraction, exponent or sign. The document in `workspace` is a JSON string
// that the reader never looks into. One value, at most 127 levels deep,
// with nothing but white space around it.
//
// The reader is pure; its failure texts (the kit's standard forms) are seen
// by no one: the control channel drops a message that does not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hub/codec/failures.hpp"

namespace ombrel_hub_engine::codec {

// What a hello names; the hub sends every event whatever it names.
enum class Topic : std::uint8_t { Runners, Pending, Views };

struct Hello {
  std::vector<Topic> topics;  // in the order given, repeats kept
  bool operator==(const Hello&) const = default;
};

// The document a put names when it names none.
inline constexpr std::string_view kDefaultViews = "views";

struct PutWorkspace {
  std::string name = std::string(kDefaultViews);
  std::uint64_t base_version = 0;
  std::string workspace;
  bool operator==(const PutWorkspace&) const = default;
};

struct SetHubExposure {
  std::optional<std::string> hub_id;
  std::uint64_t base_version = 0;
  std::optional<bool> allow_remote_runners;  // none: keep the current value
  std::optional<bool> advertise;             // none: keep the current value
  bool operator==(const SetHubExposure&) const = default;
};

using ControlHello = std::variant<Hello, PutWorkspace, SetHubExposure>;

Decoded<ControlHello> read_control_hello(std::string_view body);

}  // namespace ombrel_hub_engine::codec
