/*
 * Builds the failure texts that the JSON readers return. A reader describes what it found as an
 * Unexpected, and the builder functions join that description to an expectation text in an Error.
 * The builders leave line and column at 0, so their errors have no place until one is set. Names
 * and expectations go in as given, while found strings are quoted and escaped first.
 */
#include "proto/json_error.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace ombrel_proto::json {

std::string Error::to_string() const {
  if (!has_place()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Unexpected Unexpected::of_bool(bool b) {
  Unexpected u;
  u.kind = Kind::Bool;
  u.boolean = b;
  return u;
}
Unexpected Unexpected::of_unsigned(std::uint64_t v) {
  Unexpected u;
  u.kind = Kind::Unsigned;
  u.unsigned_value = v;
  return u;
}
Unexpected Unexpected::of_signed(std::int64_t v) {
  Unexpected u;
  u.kind = Kind::Signed;
  u.signed_value = v;
  return u;
}
Unexpected Unexpected::of_float(double v) {
  Unexpected u;
  u.kind = Kind::Float;
  u.float_value = v;
  return u;
}
Unexpected Unexpected::of_string(std::string_view s) {
  Unexpected u;
  u.kind = Kind::String;
  // Copied, so the description does not depend on the buffer the string was read from.
  u.text = std::string(s);
  return u;
}
Unexpected Unexpected::sequence() {
  Unexpected u;
  u.kind = Kind::Sequence;
  return u;
}
Unexpected Unexpected::map() {
  Unexpected u;
  u.kind = Kind::Map;
  return u;
}
Unexpected Unexpected::unit_variant() {
  Unexpected u;
  u.kind = Kind::UnitVariant;
  return u;
}

namespace {

// Decodes one UTF-8 character of valid text; returns its length.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  // The lead byte gives the length: 0xF0 and up means four bytes, 0xE0 and up three, anything else
  // above ASCII two.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // A character cut short by the end of the text reports length 1, so the caller still advances
  // and never reads past the end.
  if (i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // The shift leaves only the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for
  // three and 0x07 for four. For C3 A9, C3 gives 3, and 3 << 6 joined with 0x29 gives U+00E9.
  cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Characters shown as \u{…} in a quoted string: controls, invisible format
// characters, line and paragraph separators and combining marks.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

std::string quote_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Advances by whole characters, since the escape test needs code points rather than bytes.
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t n = decode_utf8(s, i, c);
    switch (c) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (shown_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          // Copies the source bytes as they stand, without encoding the character again.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
    // Worded like the unsigned case, so a message does not reveal which integer type held the
    // value.
    case Kind::Signed: return fmt::format("integer `{}`", signed_value);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(float_value));
    case Kind::String: return "string " + quote_text(text);
    case Kind::Sequence: return "sequence";
    case Kind::Map: return "map";
    case Kind::UnitVariant: return "unit variant";
  }
  // Reached only when kind holds a value outside the enumeration.
  return "value";
}

Error invalid_type(const Unexpected& found, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", found.describe(), expected)};
}

Error invalid_value(const Unexpected& found, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", found.describe(), expected)};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", length, expected)};
}

// Gives an empty string for no names, so unknown_variant() and unknown_field() word that case
// themselves instead of ending in a bare "expected".
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return {};
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before every name except the first, so none trails at the end.
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return Error{fmt::format("unknown variant `{}`, there are no variants", name)};
  return Error{fmt::format("unknown variant `{}`, expected {}", name, one_of(names))};
}

Error unknown_field(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return Error{fmt::format("unknown field `{}`, there are no fields", name)};
  return Error{fmt::format("unknown field `{}`, expected {}", name, one_of(names))};
}

Error missing_field(std::string_view name) {
  return Error{fmt::format("missing field `{}`", name)};
}

Error duplicate_field(std::string_view name) {
  return Error{fmt::format("duplicate field `{}`", name)};
}

// The message is used word for word, with no expectation added.
Error custom(std::string message) { return Error{std::move(message)}; }

std::string with_elements(std::string_view expectation, std::size_t n) {
  // Only 1 takes the singular, so 0 reads "0 elements".
  return fmt::format("{} with {} element{}", expectation, n, n == 1 ? "" : "s");
}

// Serves as the expectation of an invalid length error, as in ContentSource::end_array(), where n
// is the number of elements taken.
std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}


}  // namespace ombrel_proto::json
