/*
 * Turns JSON values pulled from a Source into C++ integers, strings, UUIDs, records and enum
 * positions, and words the error when a value does not fit. read_record matches each key or array
 * position to an entry of the caller's field table and calls that entry's reader, such as one of
 * the value readers here. A tagged enum takes two passes: read_tagged finds the variant and
 * buffers everything else, then the caller reads that buffer as a second Source. The Source holds
 * the position shared by all readers, so calls must follow the document: begin, then each key or
 * element with its value, then end.
 */
#include "proto/json_fields.hpp"

#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace ombrel_proto::json {

// ---- value readers ----

Result<std::uint64_t> read_unsigned(Source& src, std::uint64_t max, std::string_view type_name) {
  // The kind of the Number separates the two faults: for a u8, 300 arrives as Unsigned and is an
  // invalid value, while 3.0 arrives as Float and is an invalid type. On the text path -0 and
  // integers outside the 64-bit range also come as Float.
  auto n = src.read_number(type_name);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u > max) return std::unexpected(src.at_value_end(invalid_value(n->unexpected(), type_name)));
      return n->u;
    case Number::Kind::Signed:
      return std::unexpected(src.at_value_end(invalid_value(n->unexpected(), type_name)));
    case Number::Kind::Float:
      break;
  }
  return std::unexpected(src.at_value_end(invalid_type(n->unexpected(), type_name)));
}

Result<std::int64_t> read_signed(Source& src, std::int64_t min, std::int64_t max,
                                 std::string_view type_name) {
  auto n = src.read_number(type_name);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::Unsigned:
      // max must not be negative: as a uint64_t, -1 would become the largest value and let every
      // number through. With the i64 limits, 9223372036854775808 is refused here, before the cast
      // below could wrap it.
      if (n->u > static_cast<std::uint64_t>(max))
        return std::unexpected(src.at_value_end(invalid_value(n->unexpected(), type_name)));
      return static_cast<std::int64_t>(n->u);
    case Number::Kind::Signed:
      if (n->i < min || n->i > max)
        return std::unexpected(src.at_value_end(invalid_value(n->unexpected(), type_name)));
      return n->i;
    case Number::Kind::Float:
      break;
  }
  return std::unexpected(src.at_value_end(invalid_type(n->unexpected(), type_name)));
}

namespace {
template <class T>
Status read_unsigned_into(Source& src, T& out, std::string_view type_name) {
  // The target type's own maximum is the bound, so the cast below cannot drop bits; out is written
  // only on success.
  auto v = read_unsigned(src, std::numeric_limits<T>::max(), type_name);
  if (!v) return std::unexpected(v.error());
  out = static_cast<T>(*v);
  return {};
}
}  // namespace

Status read_value(Source& src, std::uint8_t& out) { return read_unsigned_into(src, out, "u8"); }
Status read_value(Source& src, std::uint16_t& out) { return read_unsigned_into(src, out, "u16"); }
Status read_value(Source& src, std::uint32_t& out) { return read_unsigned_into(src, out, "u32"); }
Status read_value(Source& src, std::uint64_t& out) { return read_unsigned_into(src, out, "u64"); }

Status read_value(Source& src, std::int64_t& out) {
  auto v = read_signed(src, std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max(), "i64");
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Status read_value(Source& src, bool& out) {
  auto v = src.read_bool("a boolean");
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Status read_value(Source& src, std::string& out) {
  auto v = src.read_string("a string");
  if (!v) return std::unexpected(v.error());
  // The view may point into the reader's scratch buffer, which a later string can overwrite, so
  // the text is copied out before anything else is read.
  out.assign(v->data(), v->size());
  return {};
}

Status read_value(Source& src, ombrel_config_common::Uuid& out) {
  auto v = src.read_string("a formatted UUID string");
  if (!v) return std::unexpected(v.error());
  auto id = ombrel_config_common::Uuid::parse(*v);
  if (!id) {
    return std::unexpected(
        src.at_value_end(custom(fmt::format("UUID parsing failed: {}", uuid_failure_reason(*v)))));
  }
  out = *id;
  return {};
}

Status read_value(Source& src, std::pair<std::string, std::string>& out) {
  static constexpr std::string_view kTuple = "a tuple of size 2";
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  // Testing the kind first lets the error name the tuple; begin_array would say "a sequence".
  if (*k != Kind::Array) return std::unexpected(wrong_type(src, kTuple));
  if (auto s = src.begin_array(); !s) return s;
  std::string* parts[] = {&out.first, &out.second};
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = src.has_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(src.at_container_end(invalid_length(i, kTuple)));
    if (auto s = read_value(src, *parts[i]); !s) return s;
  }
  return src.end_array(2);
}

// Meant for text that Uuid::parse has refused: there is no success result, and a well-formed UUID
// would still come out as a fault. The checks run in order, bad character first, then group count,
// then group lengths, and the first that fails words the message.
std::string uuid_failure_reason(std::string_view input) {
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  // The size check guards front() and back() against empty text. offset keeps the number of bytes
  // cut off, so that positions count from 1 in the whole input: in `urn:uuid:z` the z is at 0 + 9
  // + 1 = 10.
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
    simple = false;
  } else if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size();) {
    auto b = static_cast<unsigned char>(body[i]);
    if (b >= 0x80) {
      std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          body.substr(i, n), i + offset + 1);
    }
    if (b == '-') {
      // Only four positions fit, but the counting goes on, so text with five hyphens is reported
      // as six groups.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (!std::isxdigit(b)) {
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          static_cast<char>(b), i + offset + 1);
    }
    ++i;
  }
  // Without hyphens, only bare text is judged as the 32-digit form; `{abc}` goes on to the group
  // count and reports one group.
  if (hyphens == 0 && simple)
    return fmt::format("invalid length: expected length 32 for simple format, found {}", input.size());
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  // Each start is the sum of the earlier lengths plus one for each hyphen: 8 + 1 = 9, then 9 + 4 +
  // 1 = 14.
  static constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // The hyphen that closes group 0 must be at 8; at 7 the message says expected 8, found 7.
    // Stopping at the first misplaced hyphen keeps the subtraction from going below zero, as the
    // groups before it have their full length.
    if (bounds[g] != kStarts[g + 1] - 1) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kLengths[g],
                         bounds[g] - kStarts[g]);
    }
  }
  return fmt::format("invalid group length in group 4: expected 12, found {}",
                     body.size() >= 24 ? body.size() - 24 : 0);
}

// ---- records ----

std::string RecordShape::expecting() const { return fmt::format("{} {}", kind, name); }

std::string RecordShape::expecting_short() const {
  if (!short_text.empty()) return std::string(short_text);
  return with_elements(expecting(), fields.size());
}

std::optional<std::size_t> match_field(std::span<const FieldDesc> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
    // Without the empty check, a JSON key of "" would match a field that has no second name.
    if (!fields[i].second_key.empty() && fields[i].second_key == key) return i;
  }
  return std::nullopt;
}

Status read_record(Source& src, const RecordShape& shape, void* record) {
  const auto& fields = shape.fields;
  // seen below holds one bit per field in 64 bits, and a shift by 64 or more would be undefined.
  if (fields.size() > 64) return std::unexpected(custom("a record of more than 64 fields"));
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());

  if (*k == Kind::Object) {
    if (auto s = src.begin_object(); !s) return s;
    std::uint64_t seen = 0;
    for (;;) {
      auto key = src.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      auto index = match_field(fields, **key);
      if (!index) {
        if (auto s = src.skip(); !s) return s;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << *index;
      // Both names of a field lead to the same index, so giving each once also counts as a
      // duplicate; the message uses the first name.
      if (seen & bit) return std::unexpected(src.at_container_end(duplicate_field(fields[*index].key)));
      seen |= bit;
      if (auto s = fields[*index].read(src, record); !s) {
        return std::unexpected(src.at_value_end(s.error()));
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::Required)
        return std::unexpected(src.at_container_end(missing_field(fields[i].key)));
    }
    return src.end_object();
  }

  if (*k == Kind::Array) {
    if (auto s = src.begin_array(); !s) return s;
    std::size_t read = 0;
    // Stops at the table's end without asking for more: a surplus element is left for end_array to
    // refuse.
    for (; read < fields.size(); ++read) {
      auto more = src.has_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto s = fields[read].read(src, record); !s) return std::unexpected(src.at_value_end(s.error()));
    }
    // Positions from read on had no element. With fields Required, Optional and OptionalTail, one
    // element fails at i = 1, while two elements pass.
    for (std::size_t i = read; i < fields.size(); ++i) {
      auto p = fields[i].presence;
      if (p == Presence::Required || p == Presence::Optional)
        return std::unexpected(src.at_container_end(invalid_length(i, shape.expecting_short())));
    }
    return src.end_array(read);
  }

  return std::unexpected(wrong_type(src, shape.expecting()));
}

// ---- enumerations ----

Result<std::size_t> match_variant(const EnumShape& shape, std::string_view name) {
  for (std::size_t i = 0; i < shape.names.size(); ++i)
    if (shape.names[i] == name) return i;
  return std::unexpected(unknown_variant(name, shape.names));
}

Result<std::size_t> read_unit_enum(Source& src, const EnumShape& shape) {
  auto head = src.read_enum_head();
  if (!head) return std::unexpected(head.error());
  // The name is checked before any payload is read, so an unknown variant is reported ahead of
  // faults inside the braces.
  auto index = match_variant(shape, head->name);
  if (!index) return std::unexpected(src.at_value_end(index.error()));
  if (head->has_payload) {
    if (auto s = src.enter_payload(); !s) return std::unexpected(s.error());
    if (auto s = src.read_unit_payload(); !s) return std::unexpected(s.error());
  }
  if (auto s = src.end_enum(*head); !s) return std::unexpected(s.error());
  return *index;
}

// ---- tagged enumerations ----

namespace {

Result<std::size_t> tag_variant(Source& src, const TaggedShape& shape) {
  auto id = src.read_identifier("variant identifier");
  if (!id) return std::unexpected(id.error());
  if (id->index) {
    if (!shape.by_position) {
      return std::unexpected(
          src.at_value_end(invalid_type(Unexpected::of_unsigned(*id->index), "variant identifier")));
    }
    if (*id->index < shape.names.size()) return static_cast<std::size_t>(*id->index);
    return std::unexpected(src.at_value_end(
        invalid_value(Unexpected::of_unsigned(*id->index),
                      fmt::format("variant index 0 <= i < {}", shape.names.size()))));
  }
  const auto name = id->name;
  for (std::size_t i = 0; i < shape.names.size(); ++i) {
    const auto& candidate = shape.names[i];
    if (candidate.size() == name.size() && candidate == name) return i;
  }
  // Aliases are tried after the declared names. Their index is returned without a check against
  // names.size(), so the table must hold valid positions.
  for (const auto& [alias, index] : shape.aliases)
    if (alias == name) return index;
  return std::unexpected(src.at_value_end(unknown_variant(name, shape.names)));
}

}  // namespace

Result<std::size_t> read_tagged(Source& src, const TaggedShape& shape, Content& rest) {
  // Emptied first so that one Content can serve many reads; after a failure it may hold containers
  // still open and must not be read.
  rest.clear();
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());

  if (*k == Kind::Object) {
    if (auto s = src.begin_object(); !s) return std::unexpected(s.error());
    rest.open_object();
    std::optional<std::size_t> variant;
    for (;;) {
      auto key = src.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == shape.tag) {
        if (variant) return std::unexpected(src.at_container_end(duplicate_field(shape.tag)));
        auto v = tag_variant(src, shape);
        if (!v) return std::unexpected(v.error());
        variant = *v;
        continue;
      }
      // The tag itself never enters rest: {"id":7,"op":"kill"} buffers {"id":7}. The key is passed
      // on before buffer() runs, since its view may lie in scratch memory that buffering
      // overwrites.
      rest.add_key(**key);
      if (auto s = src.buffer(rest); !s) return std::unexpected(s.error());
    }
    if (!variant) return std::unexpected(src.at_container_end(missing_field(shape.tag)));
    rest.close();
    if (auto s = src.end_object(); !s) return std::unexpected(s.error());
    return *variant;
  }

  if (*k == Kind::Array) {
    if (auto s = src.begin_array(); !s) return std::unexpected(s.error());
    auto more = src.has_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(src.at_container_end(missing_field(shape.tag)));
    auto variant = tag_variant(src, shape);
    if (!variant) return std::unexpected(variant.error());
    rest.open_array();
    // Starts at 1 for the tag, so ["kill",7] ends with end_array(2) while rest holds [7].
    std::size_t read = 1;
    for (;;) {
      auto next = src.has_element();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      if (auto s = src.buffer(rest); !s) return std::unexpected(s.error());
      ++read;
    }
    rest.close();
    if (auto s = src.end_array(read); !s) return std::unexpected(s.error());
    return *variant;
  }

  return std::unexpected(wrong_type(src, fmt::format("internally tagged enum {}", shape.enum_name)));
}

Status read_unit_variant(Source& rest) {
  auto k = rest.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::Object) return rest.skip();
  if (auto s = rest.begin_array(); !s) return s;
  return rest.end_array(0);
}

}  // namespace ombrel_proto::json
