/*
 * Builds the text, float and JSON pieces of the debug forms, each appended to the caller's string
 * without clearing it. JSON values are walked recursively, with strings and object keys going
 * through the same escaping as plain text. Floats have two paths: plain ones are laid out here,
 * while those inside JSON use format_float, which switches to exponent form at a different lower
 * bound.
 */
#include "common/debug_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/float_text.hpp"

namespace ombrel_config_common::debug {

namespace {

struct Range {
  char32_t lo, hi;
};

// Characters shown as \u{…}: controls, format characters, separators other
// than the space, combining marks (they would join the character before the
// escape), private use and noncharacters.
constexpr Range kNotPrinted[] = {
    {0x00, 0x1F},       {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},
    {0x483, 0x489},     {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x20D0, 0x20FF},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

// The scan stops at the first range that starts above c, so kNotPrinted must stay sorted and free
// of overlaps. For U+00E9 it passes the ranges up to 0xAD, meets 0x300 and returns true.
bool printed(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return false;  // the noncharacters at the end of each plane
  for (const auto& r : kNotPrinted) {
    if (c < r.lo) return true;
    if (c <= r.hi) return false;
  }
  return true;
}

}  // namespace

void text(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Plain printable ASCII is copied without decoding; quotes, backslashes, controls and bytes
    // from 0x7F up go on to the decoder.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const auto ch = ombrel_config_common::decode_utf8(s, i);
    switch (ch.code_point) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (!ch.valid) {
          // These three bytes are U+FFFD in UTF-8, standing in for input that does not decode, so
          // the output stays valid UTF-8.
          out += "\xEF\xBF\xBD";
        } else if (printed(ch.code_point)) {
          out.append(s.substr(i, ch.length));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(ch.code_point));
        }
    }
    i += ch.length;
  }
  out += '"';
}

void floating(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; -0.0 is
  // therefore shown as "-0.0".
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (v == 0) {
    out += "0.0";
    return;
  }
  // The shortest round-trip digits and the decimal exponent of the first.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  // Dropping the point leaves bare digits to lay out again: 1234.5 arrives as "1.2345e+03" and
  // gives digits "12345" and exp 3.
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (v >= 1e16 || v < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return;
  }
  if (exp >= 0) {
    // The count of digits before the point. 1234.5 has whole = 4 and splits into "1234" and "5";
    // 1500 has digits "15", so two zeros and ".0" are added.
    const auto whole = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  } else {
    out += "0.";
    // 0.00015 has digits "15" and exp -4, so three zeros follow the point.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

void json_value(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "Null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
      break;
    case nlohmann::json::value_t::number_unsigned:
      // Unsigned and signed numbers are read in their own types, since a value above the int64_t
      // maximum would come out wrong through the signed one.
      out += "Number(" + std::to_string(v.get<std::uint64_t>()) + ")";
      break;
    case nlohmann::json::value_t::number_integer:
      out += "Number(" + std::to_string(v.get<std::int64_t>()) + ")";
      break;
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      out += "Number(";
      // 0.00001 appears here as Number(0.00001), though floating() would write 1e-5. A NaN or
      // infinity becomes Number(null).
      out += std::isfinite(d) ? format_float(d) : "null";
      out += ')';
      break;
    }
    case nlohmann::json::value_t::string:
      out += "String(";
      text(out, v.get_ref<const std::string&>());
      out += ')';
      break;
    case nlohmann::json::value_t::binary:
      out += "Null";
      break;
    case nlohmann::json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        json_value(out, item);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += "Object {";
      bool first = true;
      // nlohmann::json keeps members sorted by key, so {"b":[1],"a":true} prints as Object {"a":
      // Bool(true), "b": Array [Number(1)]}.
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        text(out, key);
        out += ": ";
        json_value(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace ombrel_config_common::debug
