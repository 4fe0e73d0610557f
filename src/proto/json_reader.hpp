// The strict JSON reader: one reading interface (`Source`) over three paths.
//
//   TextSource     reads JSON text (RFC 8259) straight from bytes, without
//                  building a tree. Members are met in document order, so a
//                  reader reports the first fault in the text, with its place.
//   TreeSource     reads an already parsed nlohmann::json value: object keys
//                  come in byte order and a key given twice in the original
//                  text has already collapsed to its last value.
//   ContentSource  reads buffered content (`Content`, json_content.hpp): the
//                  members of a tagged object left over after its tag was read.
//
// A type's reader (json_fields.hpp) is written once against `Source`; where
// the paths differ the difference lives here:
//
//   array longer than wanted   Text: "trailing characters" (or "trailing
//                              comma") at the place; Tree: "invalid length N,
//                              expected fewer elements in array"; Content:
//                              "invalid length N, expected M elements in sequence"
//   enum payload of a unit     Text and Tree: null only; Content: null or {}
//   enum not string/1-key map  Text: "expected value"; Tree and Content:
//                              invalid type/value naming "string or map" or
//                              "map with a single key"
//   variant identifier         Content also takes an unsigned integer position
//   error places               Text only
//
// Differences of the text reader from RFC 8259 and from other readers:
//   - at most 127 arrays and objects nested; the 128th fails with
//     "recursion limit exceeded" (reading and skipping are iterative, so deep
//     input never touches the stack);
//   - a byte order mark is not whitespace and fails ("expected value");
//   - strings must be valid UTF-8, also in values that are skipped;
//   - numbers: a non-negative integer is unsigned 64-bit, a negative one
//     signed 64-bit ("-0" is the float -0.0), anything else (fraction,
//     exponent, beyond 64 bits) a double; a double below its range reads as 0;
//   - two faults are the reader's, not the grammar's: a double beyond its
//     range ("number out of range") and a \u escape of a surrogate that is
//     not one of a pair ("lone leading surrogate in hex escape", "unexpected
//     end of hex escape"). A value read fails on them; a value skipped or
//     buffered does not: skipping passes over it, and buffering keeps the
//     fault with the value (Content's unreadable nodes), so that it fails
//     when read and only then, with the same text and place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proto/json_error.hpp"

namespace ombrel_proto::json {

class Content;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
enum class Path : std::uint8_t { Text, Tree, Buffered };

struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Kind::Unsigned
  std::int64_t i = 0;   // Kind::Signed (always negative)
  double f = 0;         // Kind::Float

  Unexpected unexpected() const;
  bool operator==(const Number&) const = default;
};

// A variant's name, or on the buffered path possibly its position.
struct Identifier {
  std::string_view name;
  std::optional<std::uint64_t> index;
};

// The head of an enumeration value: its name, and whether it was written as
// an object of one member (then a payload follows; see Source::enter_payload).
struct EnumHead {
  std::string name;
  bool has_payload = false;
};

// Depth limit: a value may hold at most kMaxDepth - 1 nested arrays and objects.
inline constexpr int kMaxDepth = 128;

// One way of reading JSON. Every call reads at the current place; a failed
// call leaves the source unusable (stop reading and pass the error on).
class Source {
 public:
  virtual ~Source() = default;
  virtual Path path() const = 0;

  // The kind of the next value, without reading it. Text: a syntax error
  // when no value starts here.
  virtual Result<Kind> peek() = 0;

  // Scalars; a value of another kind fails with
  // "invalid type: {found}, expected {expected}".
  virtual Status read_null(std::string_view expected) = 0;
  virtual Result<bool> read_bool(std::string_view expected) = 0;
  virtual Result<Number> read_number(std::string_view expected) = 0;
  // The text stays valid until the next call on this source.
  virtual Result<std::string_view> read_string(std::string_view expected) = 0;
  // A variant or field name: a string; on the buffered path also an unsigned
  // integer, its position.
  virtual Result<Identifier> read_identifier(std::string_view expected) = 0;

  // Describes the next value for a message; reading must stop after it.
  virtual Result<Unexpected> describe_next() = 0;
  // Reads past the next value (checked for well-formedness on the text path).
  virtual Status skip() = 0;
  // Appends the next value to `into` (see Content); a fault that is not the
  // grammar's goes into `into` with the value.
  virtual Status buffer(Content& into) = 0;

  // Arrays: begin_array() once peek() gave Kind::Array; has_element() before
  // each element (true: read the element next); end_array(read) when the
  // reader wants no more, `read` being the number of elements it read.
  virtual Status begin_array() = 0;
  virtual Result<bool> has_element() = 0;
  virtual Status end_array(std::size_t read) = 0;

  // Objects: begin_object() once peek() gave Kind::Object; next_key() before
  // each member (none: no more), then read or skip the member's value;
  // end_object() after the last.
  virtual Status begin_object() = 0;
  virtual Result<std::optional<std::string_view>> next_key() = 0;
  virtual Status end_object() = 0;

  // Enumerations written as a bare name "x" or as an object of one member
  // {"x": payload}. After read_enum_head: when has_payload, enter_payload()
  // and read the payload (read_unit_payload for a variant without data, or
  // the data's reader); then end_enum().
  virtual Result<EnumHead> read_enum_head() = 0;
  virtual Status enter_payload() = 0;
  virtual Status read_unit_payload() = 0;
  virtual Status end_enum(const EnumHead& head) = 0;

  // Gives an error made above the source (by a type's reader) the place the
  // text path would report: right after the value just read, or where the
  // current array or object ends. Errors that have a place keep it; the
  // tree and buffered paths leave every error without one.
  virtual Error at_value_end(Error e) = 0;
  virtual Error at_container_end(Error e) = 0;
};

// The invalid-type failure for the next value, "invalid type: {that value},
// expected {expected}", placed after that value; or the failure met while
// looking at it.
Error wrong_type(Source& src, std::string_view expected);

// Reads JSON text.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text);

  // After the value only whitespace may follow, else "trailing characters".
  Status finish();
  // Appends the next value to `into` like buffer(), but every fault fails.
  Status read_whole(Content& into);

  Path path() const override { return Path::Text; }
  Result<Kind> peek() override;
  Status read_null(std::string_view expected) override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<Number> read_number(std::string_view expected) override;
  Result<std::string_view> read_string(std::string_view expected) override;
  Result<Identifier> read_identifier(std::string_view expected) override;
  Result<Unexpected> describe_next() override;
  Status skip() override;
  Status buffer(Content& into) override;
  Status begin_array() override;
  Result<bool> has_element() override;
  Status end_array(std::size_t read) override;
  Status begin_object() override;
  Result<std::optional<std::string_view>> next_key() override;
  Status end_object() override;
  Result<EnumHead> read_enum_head() override;
  Status enter_payload() override;
  Status read_unit_payload() override;
  Status end_enum(const EnumHead& head) override;
  Error at_value_end(Error e) override;
  Error at_container_end(Error e) override;

 private:
  struct Frame {
    char closer;  // ']' or '}'
    bool first;   // no element or member read yet
  };
  template <class Sink>
  Status walk(Sink& sink, bool defer_faults);

  Status colon_if_pending();
  void skip_ws();
  bool at_end() const { return p_ == end_; }
  Error error_here(std::string_view code) const;  // after the last byte read
  Error error_peek(std::string_view code) const;  // at the next byte
  Error placed(Error e, const char* at) const;
  Status open(char closer);
  Status parse_literal(std::string_view rest);
  Result<std::string_view> parse_string();
  Result<Number> parse_number();
  Status parse_unicode_escape();
  Status parse_paired_escape();

  const char* begin_;
  const char* p_;
  const char* end_;
  bool pending_colon_ = false;
  int depth_ = 0;
  std::array<Frame, kMaxDepth> frames_{};
  std::string scratch_;
  // While a value is skipped or buffered: the first fault of the current
  // string or number that only a reader of it would mind.
  bool defer_faults_ = false;
  std::optional<Error> fault_;
};

// Reads buffered content. The content must outlive the source.
class ContentSource final : public Source {
 public:
  explicit ContentSource(const Content& content, std::size_t node = 0);

  Path path() const override { return Path::Buffered; }
  Result<Kind> peek() override;
  Status read_null(std::string_view expected) override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<Number> read_number(std::string_view expected) override;
  Result<std::string_view> read_string(std::string_view expected) override;
  Result<Identifier> read_identifier(std::string_view expected) override;
  Result<Unexpected> describe_next() override;
  Status skip() override;
  Status buffer(Content& into) override;
  Status begin_array() override;
  Result<bool> has_element() override;
  Status end_array(std::size_t read) override;
  Status begin_object() override;
  Result<std::optional<std::string_view>> next_key() override;
  Status end_object() override;
  Result<EnumHead> read_enum_head() override;
  Status enter_payload() override;
  Status read_unit_payload() override;
  Status end_enum(const EnumHead& head) override;
  Error at_value_end(Error e) override { return e; }
  Error at_container_end(Error e) override { return e; }

 private:
  struct Frame {
    std::size_t end;    // one past the container's last node
    std::size_t total;  // elements or members
  };
  Unexpected describe_at(std::size_t node) const;
  Error mismatch(std::string_view expected) const;

  const Content* content_;
  std::size_t pos_;
  std::vector<Frame> frames_;
  bool enum_in_object_ = false;
};

// Reads a parsed nlohmann::json value. The value must outlive the source.
class TreeSource final : public Source {
 public:
  explicit TreeSource(const nlohmann::json& value);
  ~TreeSource() override;

  Path path() const override { return Path::Tree; }
  Result<Kind> peek() override;
  Status read_null(std::string_view expected) override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<Number> read_number(std::string_view expected) override;
  Result<std::string_view> read_string(std::string_view expected) override;
  Result<Identifier> read_identifier(std::string_view expected) override;
  Result<Unexpected> describe_next() override;
  Status skip() override;
  Status buffer(Content& into) override;
  Status begin_array() override;
  Result<bool> has_element() override;
  Status end_array(std::size_t read) override;
  Status begin_object() override;
  Result<std::optional<std::string_view>> next_key() override;
  Status end_object() override;
  Result<EnumHead> read_enum_head() override;
  Status enter_payload() override;
  Status read_unit_payload() override;
  Status end_enum(const EnumHead& head) override;
  Error at_value_end(Error e) override { return e; }
  Error at_container_end(Error e) override { return e; }

 private:
  struct Frame;
  const nlohmann::json* next() const;
  void advance();

  const nlohmann::json* root_;
  bool root_done_ = false;
  std::vector<Frame> frames_;
};

// Reads a whole JSON text into buffered content (the generic parse): the
// value, then nothing but whitespace.
Status parse_content(std::string_view text, Content& into);

}  // namespace ombrel_proto::json
