// Reading failures of the JSON kit and the standard texts they are worded in.
//
// Every reader of a wire or stored format reports a failure in one of a few
// standard forms, most ending in an expectation text that names what was being
// read:
//
//   invalid type      "invalid type: {found}, expected {expectation}"
//   invalid value     "invalid value: {found}, expected {expectation}"
//   invalid length    "invalid length {n}, expected {expectation}"
//   unknown variant   "unknown variant `{name}`, expected {one of the names}"
//   unknown field     "unknown field `{name}`, expected {one of the names}"
//   missing field     "missing field `{name}`"
//   duplicate field   "duplicate field `{name}`"
//
// plus the syntax errors of the text reader (kSyntax… below). A failure met
// while JSON text is read carries the place where reading stopped and shows it
// as " at line L column C"; failures of values read from a parsed tree or from
// buffered content have no place.
#pragma once

#include "common/float_text.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace ombrel_proto::json {

struct Error {
  std::string message;     // the failure without its place
  std::size_t line = 0;    // counted from 1; 0 when the failure has no place
  std::size_t column = 0;  // bytes into the line, counted from 1

  bool has_place() const { return line != 0; }
  // The message, followed by " at line L column C" when it has a place.
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A value found where another was wanted, described the standard way:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map", "unit variant".
struct Unexpected {
  enum class Kind : std::uint8_t {
    Null, Bool, Unsigned, Signed, Float, String, Sequence, Map, UnitVariant
  };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;  // Kind::String: the string found

  static Unexpected null() { return {}; }
  static Unexpected of_bool(bool b);
  static Unexpected of_unsigned(std::uint64_t v);
  static Unexpected of_signed(std::int64_t v);
  static Unexpected of_float(double v);
  static Unexpected of_string(std::string_view s);
  static Unexpected sequence();
  static Unexpected map();
  static Unexpected unit_variant();

  std::string describe() const;
};

Error invalid_type(const Unexpected& found, std::string_view expected);
Error invalid_value(const Unexpected& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
// `names` in declared order; two names read "`a` or `b`", more "one of `a`, `b`, `c`".
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
Error unknown_field(std::string_view name, std::span<const std::string_view> names);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error custom(std::string message);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "{expectation} with {n} elements" ("element" when n is 1).
std::string with_elements(std::string_view expectation, std::size_t n);
// "{n} elements in sequence" ("element" when n is 1).
std::string elements_in_sequence(std::size_t n);

using ombrel_config_common::format_float;

// Syntax errors of the text reader.
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

}  // namespace ombrel_proto::json
