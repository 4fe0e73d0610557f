// The compact JSON writer of the wire texts.
//
// Output: no whitespace between tokens; members in the order the caller
// writes them (a tagged record writes its tag first); strings escape only the
// quotation mark, the backslash and the control characters below 0x20 (\b,
// \t, \n, \f, \r, the others as \u00 and two lower-case hex digits), every
// other character is written as its UTF-8 bytes; integers in decimal; a double
// in its shortest round-trip form ("1.0", "1e20"), or null when not finite.
// UUIDs as 36 lower-case hyphenated characters.
//
// The writer never throws and never fails: bytes of a text that are not valid
// UTF-8 are written as U+FFFD, one per maximal invalid subsequence.
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object().str("op", "error").u64("id", 5).str("message", text).end_object();
//   // {"op":"error","id":5,"message":"..."}
//
// Member helpers come in three presences: plain (always written), opt_…
// (left out when the optional is empty) and …_or_null (null when empty).
// nlohmann::json stays the value tree for files written with sorted keys.
//
// Layout::Pretty lays the same tokens out for files people may read: two
// spaces of indent per level, each member and each element on a line of its
// own, ": " after a key, a closing brace or bracket on its own line at its
// opening line's indent, an empty object or array as {} or [], and no line
// feed at the end. raw() text is inserted as it is, without indent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"

namespace ombrel_proto::json {

// Appends `s` as a JSON string (quotes included).
void write_string(std::string& out, std::string_view s);

enum class Layout : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact)
      : out_(out), pretty_(layout == Layout::Pretty) {}

  // Values (inside an array, or after key()).
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& f64(double v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& uuid(const ombrel_config_common::Uuid& id);
  // A JSON text written by another writer, inserted as it is.
  Writer& raw(std::string_view json_text);

  // Members.
  Writer& str(std::string_view k, std::string_view v) { return key(k).string(v); }
  Writer& u64(std::string_view k, std::uint64_t v) { return key(k).u64(v); }
  Writer& i64(std::string_view k, std::int64_t v) { return key(k).i64(v); }
  Writer& f64(std::string_view k, double v) { return key(k).f64(v); }
  Writer& boolean(std::string_view k, bool v) { return key(k).boolean(v); }
  Writer& null(std::string_view k) { return key(k).null(); }
  Writer& uuid(std::string_view k, const ombrel_config_common::Uuid& id) { return key(k).uuid(id); }
  Writer& raw(std::string_view k, std::string_view json_text) { return key(k).raw(json_text); }

  Writer& opt_str(std::string_view k, const std::optional<std::string>& v);
  Writer& opt_u64(std::string_view k, const std::optional<std::uint64_t>& v);
  Writer& opt_i64(std::string_view k, const std::optional<std::int64_t>& v);
  Writer& opt_bool(std::string_view k, const std::optional<bool>& v);
  Writer& opt_uuid(std::string_view k, const std::optional<ombrel_config_common::Uuid>& v);
  // Written only when true.
  Writer& flag(std::string_view k, bool v) { return v ? boolean(k, true) : *this; }

  Writer& str_or_null(std::string_view k, const std::optional<std::string>& v);
  Writer& u64_or_null(std::string_view k, const std::optional<std::uint64_t>& v);
  Writer& i64_or_null(std::string_view k, const std::optional<std::int64_t>& v);
  Writer& bool_or_null(std::string_view k, const std::optional<bool>& v);
  Writer& uuid_or_null(std::string_view k, const std::optional<ombrel_config_common::Uuid>& v);

 private:
  void before_value();
  void next_line();  // pretty: a line feed and the indent of the open level

  std::string& out_;
  bool pretty_ = false;
  std::vector<bool> first_;  // per open array or object: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace ombrel_proto::json
