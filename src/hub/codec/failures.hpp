// Decode failures of the hub's wire codec and the names of the shapes they
// expect.
//
// Every reader of the codec (events, the bus view, bus questions, bus
// messages, and later the request, control and stored-document readers)
// stops at the first fault and fails with one text in one of the JSON kit's
// standard forms (proto/json_error.hpp):
//
//   "invalid type: {found}, expected {shape}"
//   "invalid value: {found}, expected {shape or range}"
//   "invalid length {n}, expected {shape} with {m} elements"  (or "… with 1 element",
//                                                              or "{m} elements in sequence")
//   "unknown variant `{name}`, expected {names}"
//   "missing field `{name}`", "duplicate field `{name}`"
//   "UUID parsing failed: {reason}"
//
// and faults of the JSON text itself keep the text reader's own words. The
// failure's `message` is that text and nothing else: it quotes names and
// values of the input but never the input's place. A failure read from JSON
// text also knows where the reader stopped (`line`, `column`); nobody shows
// it, it is there for a developer's trace.
//
// The shapes are named by rule (struct_variant, record, internally_tagged …),
// and kNamedShapes lists every shape the hub's readers name with the number
// of its members, the number a length failure quotes. The readers build their
// texts from their field tables; a test holds those tables to this list.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json_error.hpp"

namespace ombrel_hub_engine::codec {

namespace json = ::ombrel_proto::json;

using DecodeFailure = json::Error;
template <class T>
using Decoded = std::expected<T, DecodeFailure>;

// "struct variant Event::Unread"
std::string struct_variant(std::string_view enum_name, std::string_view kind);
// "struct ViewInfo"
std::string record(std::string_view name);
// "internally tagged enum Event": a tagged message that is neither an object
// nor an array.
std::string internally_tagged(std::string_view enum_name);
// "unit variant Event::Bell"
std::string unit_variant(std::string_view enum_name, std::string_view kind);
// "variant index 0 <= i < 3": a kind given by an out-of-range position.
std::string variant_index(std::size_t kinds);

// A kind's or member's name given as something other than a text.
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
inline constexpr std::string_view kFieldIdentifier = "field identifier";
// An enumerated name given as another JSON type, or as an object of more or
// fewer than one member.
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kMapWithSingleKey = "map with a single key";

// A shape with a name: "Event::Unread" for a kind of a tagged message,
// "BusMailbox" for a record. `members` is negative for the shapes that never
// take part in a length failure (no count text exists for them).
struct NamedShape {
  std::string_view name;
  int members;
};

// Every named shape of the hub's readers with its member count.
extern const NamedShape kNamedShapes[];
extern const std::size_t kNamedShapeCount;

// The member count of a named shape; none for an unknown name or a shape
// without a count.
std::optional<std::size_t> member_count(std::string_view name);

// The expected text of a length failure of a named shape:
// "struct variant Event::Bell with 1 element", "struct BusMailbox with 11 elements".
// None for an unknown name or a shape without a count.
std::optional<std::string> length_shape(std::string_view name);

}  // namespace ombrel_hub_engine::codec
