/*
 * Appends JSON text straight to the caller's string, with no tree in between. A value method first
 * calls before_value, which writes the comma and, in the pretty layout, the new line. key does the
 * same for a member and sets after_key_, so the value that follows adds no separator. first_ is
 * the stack of open containers: its top says whether a comma is due and its depth gives the
 * indent, so begin and end calls must pair up.
 */
#include "proto/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "common/text.hpp"
#include "proto/json_error.hpp"

namespace ombrel_proto::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need more than copying: controls, '"', '\\' and non-ASCII.
constexpr bool plain(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Takes the longest run that needs no escaping in one append. For a"b the loop copies a,
    // writes the escaped quote, then copies b.
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    // The run may have reached the end, where s[i] would be out of range.
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b == '"') {
      out += "\\\"";
      ++i;
    } else if (b == '\\') {
      out += "\\\\";
      ++i;
    } else if (b < 0x20) {
      switch (b) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
    } else {
      const auto c = ombrel_config_common::decode_utf8(s, i);
      if (c.valid)
        out.append(s.data() + i, c.length);
      else
        out += ombrel_config_common::kReplacementUtf8;
      // Skips the whole sequence, valid or not, so one replacement stands for all the bytes the
      // decoder reported.
      i += c.length;
    }
  }
  out.push_back('"');
}

// The indent comes from the current depth, two open containers giving four spaces, so callers push
// or pop first_ before calling this whenever the depth should change.
void Writer::next_line() {
  out_.push_back('\n');
  out_.append(2 * first_.size(), ' ');
}

// Writes what must stand between the previous token and a new value. In an array, the first value
// finds true on top of first_ and adds no comma, the second finds false and adds one: [1,2].
// Outside any container it writes nothing.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    if (pretty_) next_line();
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed only after before_value has run, because the comma and indent before the brace belong
  // to the enclosing container.
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  // Must be read before the pop, which removes this container's flag. The pop in turn comes before
  // next_line, so that the brace lines up with the outer level.
  const bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) next_line();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  const bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) next_line();
  out_.push_back(']');
  return *this;
}

// Writes the separator itself and leaves after_key_ set until the next value clears it. Exactly
// one value must follow, or the object is malformed.
Writer& Writer::key(std::string_view k) {
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    if (pretty_) next_line();
  }
  write_string(out_, k);
  if (pretty_) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  write_string(out_, s);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  // The largest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of room and
  // its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  // The longest text is a minus sign and 19 digits, 20 characters, so this conversion cannot fail
  // either.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(v)) {
    out_ += "null";
  } else {
    out_ += format_float(v);
  }
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::uuid(const ombrel_config_common::Uuid& id) {
  before_value();
  out_.push_back('"');
  out_ += id.to_string();
  out_.push_back('"');
  return *this;
}

// Only the separator before the text is handled here. The text must be one complete JSON value,
// since it is neither parsed nor escaped.
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
  return *this;
}

Writer& Writer::opt_str(std::string_view k, const std::optional<std::string>& v) {
  // An empty optional returns before key() runs, so no comma is written and first_ stays right for
  // the next member.
  return v ? str(k, *v) : *this;
}

Writer& Writer::opt_u64(std::string_view k, const std::optional<std::uint64_t>& v) {
  return v ? u64(k, *v) : *this;
}

Writer& Writer::opt_i64(std::string_view k, const std::optional<std::int64_t>& v) {
  return v ? i64(k, *v) : *this;
}

Writer& Writer::opt_bool(std::string_view k, const std::optional<bool>& v) {
  return v ? boolean(k, *v) : *this;
}

Writer& Writer::opt_uuid(std::string_view k, const std::optional<ombrel_config_common::Uuid>& v) {
  return v ? uuid(k, *v) : *this;
}

Writer& Writer::str_or_null(std::string_view k, const std::optional<std::string>& v) {
  return v ? str(k, *v) : null(k);
}

Writer& Writer::u64_or_null(std::string_view k, const std::optional<std::uint64_t>& v) {
  return v ? u64(k, *v) : null(k);
}

Writer& Writer::i64_or_null(std::string_view k, const std::optional<std::int64_t>& v) {
  return v ? i64(k, *v) : null(k);
}

Writer& Writer::bool_or_null(std::string_view k, const std::optional<bool>& v) {
  return v ? boolean(k, *v) : null(k);
}

Writer& Writer::uuid_or_null(std::string_view k, const std::optional<ombrel_config_common::Uuid>& v) {
  return v ? uuid(k, *v) : null(k);
}

}  // namespace ombrel_proto::json
