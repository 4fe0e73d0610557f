// Typed reading on top of the reader: value readers, records described by a
// table of fields, enumerations and tagged enumerations.
//
// A record is read from a table, not by hand. For a record
//
//   struct Kill { std::uint64_t id = 0; Uuid session_id; };
//
// the table is
//
//   constexpr FieldDesc kKillFields[] = {
//       field<&Kill::id>("id"),
//       field<&Kill::session_id>("session_id"),
//   };
//   constexpr RecordShape kKill{"struct variant", "Request::Kill", kKillFields};
//
// and `read_record(src, kKill, kill)` reads it from any Source: as an object
// (members by key in any order, unknown keys skipped unread, a key given twice
// refused, missing ones checked at the end in declared order) or as an array
// of the fields in declared order. Each field's presence:
//
//   Required      absent: "missing field"; null: whatever the value's reader
//                 says; its array position must be there
//   Optional      absent or null: none; its array position must be there
//                 (null for none)
//   OptionalTail  absent or null: none; may be left off the array's end
//   Defaulted     absent: the record's default member value stays; null:
//                 whatever the value's reader says; may be left off the end
//
// `field<&R::m>("key")` reads the member with the `read_value` overload for its
// type (found by the member's type, including by argument-dependent lookup for
// a type of another namespace); `field<&R::m, &my_reader>("key")` names a
// reader of the form `Status my_reader(Source&, M&)`. A std::optional member
// defaults to Presence::Optional, any other to Presence::Required. A second key
// name read into the same field is the last argument. The record's members must
// hold their "none"/default values before read_record (default-construct it).
//
// Readers stop at the first fault met in document order, and a record's
// missing fields are reported after its last member. Errors carry places only
// on the text path (see json_reader.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/uuid.hpp"
#include "proto/json_content.hpp"
#include "proto/json_reader.hpp"

namespace ombrel_proto::json {

// ---- value readers of the common types ----
//
// Expectation texts: "a boolean", "a string", "u8" … "u64", "i64",
// "a formatted UUID string", "a sequence", "a tuple of size 2". A number out of
// an integer's range is an invalid value; a number of the wrong kind (a
// fraction or exponent for an integer) or another JSON type an invalid type.

Result<std::uint64_t> read_unsigned(Source& src, std::uint64_t max, std::string_view type_name);
Result<std::int64_t> read_signed(Source& src, std::int64_t min, std::int64_t max,
                                 std::string_view type_name);

Status read_value(Source& src, bool& out);
Status read_value(Source& src, std::uint8_t& out);
Status read_value(Source& src, std::uint16_t& out);
Status read_value(Source& src, std::uint32_t& out);
Status read_value(Source& src, std::uint64_t& out);
Status read_value(Source& src, std::int64_t& out);
Status read_value(Source& src, std::string& out);
// A UUID text in one of its four forms; a bad text fails with
// "UUID parsing failed: {reason}".
Status read_value(Source& src, ombrel_config_common::Uuid& out);
// An ordered (name, value) pair: a JSON array of exactly two strings.
Status read_value(Source& src, std::pair<std::string, std::string>& out);

// Why a text is not a UUID, as "UUID parsing failed: {}" shows it.
std::string uuid_failure_reason(std::string_view text);

// Null or absent: none; otherwise the value's reader.
template <class T>
Status read_value(Source& src, std::optional<T>& out) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::Null) {
    out.reset();
    return src.read_null("unit");
  }
  out.emplace();
  return read_value(src, *out);
}

// A JSON array, each element read by `read_one(src, element)`, order kept.
// Any other value: invalid type, expected "a sequence".
template <class T, class ReadOne>
Status read_array(Source& src, std::vector<T>& out, ReadOne&& read_one) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Array) return std::unexpected(wrong_type(src, "a sequence"));
  if (auto s = src.begin_array(); !s) return s;
  out.clear();
  for (;;) {
    auto more = src.has_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    out.emplace_back();
    if (auto s = read_one(src, out.back()); !s) return s;
  }
  return src.end_array(out.size());
}

// A JSON array of values, order kept.
template <class T>
Status read_value(Source& src, std::vector<T>& out) {
  return read_array(src, out, [](Source& s, T& element) { return read_value(s, element); });
}

// ---- records ----

enum class Presence : std::uint8_t { Required, Optional, OptionalTail, Defaulted };

struct FieldDesc {
  std::string_view key;
  Presence presence = Presence::Required;
  Status (*read)(Source&, void* record) = nullptr;
  std::string_view second_key = {};
};

struct RecordShape {
  std::string_view kind;  // "struct" or "struct variant"
  std::string_view name;  // "Resize", "Request::Kill"
  std::span<const FieldDesc> fields;
  // The expectation of a short array; empty: "{kind} {name} with {n} elements".
  std::string_view short_text = {};

  std::string expecting() const;        // "{kind} {name}"
  std::string expecting_short() const;  // for a short array
};

// At most 64 fields.
Status read_record(Source& src, const RecordShape& shape, void* record);
template <class Rec>
Status read_record(Source& src, const RecordShape& shape, Rec& record) {
  return read_record(src, shape, static_cast<void*>(&record));
}

// Reads a whole JSON text as one T with its read_value overload (define
// `Status read_value(Source&, T&)` for a record, calling read_record), then
// requires nothing but whitespace after it.
template <class T>
Result<T> from_text(std::string_view text) {
  TextSource src(text);
  T value{};
  if (auto s = read_value(src, value); !s) return std::unexpected(s.error());
  if (auto s = src.finish(); !s) return std::unexpected(s.error());
  return value;
}

// Reads one T from a parsed tree (keys in byte order, no places in errors).
template <class T>
Result<T> from_tree(const nlohmann::json& tree) {
  TreeSource src(tree);
  T value{};
  if (auto s = read_value(src, value); !s) return std::unexpected(s.error());
  return value;
}

// Which field a member key names (also by its second name), or none: the
// member is to be skipped. Never fails.
std::optional<std::size_t> match_field(std::span<const FieldDesc> fields, std::string_view key);

namespace detail {
template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using record = C;
  using type = T;
};
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <auto Member, auto Reader>
Status read_member(Source& src, void* record) {
  using Traits = member_traits<decltype(Member)>;
  auto& m = static_cast<typename Traits::record*>(record)->*Member;
  if constexpr (std::is_same_v<decltype(Reader), std::nullptr_t>) {
    return read_value(src, m);
  } else {
    return Reader(src, m);
  }
}
}  // namespace detail

template <auto Member, auto Reader = nullptr>
constexpr FieldDesc field(
    std::string_view key,
    Presence presence =
        detail::is_optional<typename detail::member_traits<decltype(Member)>::type>
            ? Presence::Optional
            : Presence::Required,
    std::string_view second_key = {}) {
  return FieldDesc{key, presence, &detail::read_member<Member, Reader>, second_key};
}

// ---- enumerations ----

struct EnumShape {
  std::string_view name;                    // for messages of variants with data
  std::span<const std::string_view> names;  // the variants' names in declared order
};

// Which variant a name gives, exactly; any other name fails with the
// unknown-variant error listing every name.
Result<std::size_t> match_variant(const EnumShape& shape, std::string_view name);

// An enumeration without data: "name", or {"name": null} (the buffered path
// also takes {"name": {}}). Gives the variant's position.
Result<std::size_t> read_unit_enum(Source& src, const EnumShape& shape);

// ---- tagged enumerations ----
//
// An enumeration tagged by a member of its own object ({"op":"kill", ...},
// the tag anywhere among the keys) or written as an array whose first element
// is the tag (["kill", ...]). The other members (or elements) are buffered in
// `rest` as an object (or array) and read afterwards through a ContentSource,
// with the variant's record shape.
struct TaggedShape {
  std::string_view tag;                      // "op"
  std::string_view enum_name;                // "Request"
  std::span<const std::string_view> names;   // the variants' names in declared order
  // Second names: name → variant position.
  std::span<const std::pair<std::string_view, std::size_t>> aliases = {};
  // Whether the buffered path also takes a variant's position (an unsigned
  // integer); when false a number is an invalid type on every path.
  bool by_position = true;
};

// Gives the variant's position; `rest` is cleared and refilled.
Result<std::size_t> read_tagged(Source& src, const TaggedShape& shape, Content& rest);

// A variant without fields read from its buffered rest: an object's other
// members are ignored; an array must have no element after the tag.
Status read_unit_variant(Source& rest);

}  // namespace ombrel_proto::json
