// The text path of the reader: a hand-written scanner over the bytes of one
// JSON text. Nothing is built unless a caller asks (buffer, parse_content);
// skipping checks well-formedness with the same scanner and no recursion.
#include "proto/json_reader.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "common/text.hpp"
#include "proto/json_content.hpp"

namespace ombrel_proto::json {

Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::Unsigned: return Unexpected::of_unsigned(u);
    case Kind::Signed: return Unexpected::of_signed(i);
    case Kind::Float: return Unexpected::of_float(f);
  }
  return Unexpected::null();
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// JSON allows just these four bytes; std::isspace would also take vertical tab and form feed and
// depends on the locale.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What skip() builds: nothing.
struct NullSink {
  void null() {}
  void boolean(bool) {}
  // Faults kept by the scanner are dropped here, which is why an unknown member holding 1e999 or a
  // lone surrogate does not fail the record.
  void number(const Number&, const std::optional<Error>&) {}
  void string(std::string_view, const std::optional<Error>&) {}
  void key(std::string_view, const std::optional<Error>&) {}
  void open_array() {}
  void open_object() {}
  void close() {}
};

// What buffer() builds: content nodes.
struct ContentSink {
  Content& c;
  void null() { c.add_null(); }
  void boolean(bool b) { c.add_bool(b); }
  // Both sinks offer the same calls so that walk() can serve either. A fault is stored with the
  // node and not returned, so buffering goes on past it.
  void number(const Number& n, const std::optional<Error>& fault) {
    if (fault) {
      c.add_unreadable_number(n, *fault);
    } else {
      c.add_number(n);
    }
  }
  void string(std::string_view s, const std::optional<Error>& fault) {
    if (fault) {
      c.add_unreadable_string(s, *fault);
    } else {
      c.add_string(s);
    }
  }
  void key(std::string_view k, const std::optional<Error>& fault) {
    if (fault) {
      c.add_unreadable_key(k, *fault);
    } else {
      c.add_key(k);
    }
  }
  void open_array() { c.open_array(); }
  void open_object() { c.open_object(); }
  void close() { c.close(); }
};

}  // namespace

// The text is not copied: it must outlive this source and the views it returns.
TextSource::TextSource(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

// ---- places and errors ----

Error TextSource::placed(Error e, const char* at) const {
  // An error placed deeper keeps its place, so outer readers may wrap it again without moving it.
  // Lines are counted only now, by a rescan from the start, and not while scanning.
  if (e.has_place()) return e;
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  e.line = line;
  // at points one past the byte at fault, so the difference counts from 1, in bytes: for an x
  // after a newline and a space, the line is 2 and the column 3 - 1 = 2.
  e.column = static_cast<std::size_t>(at - line_start);
  return e;
}

// For a fault in a byte already consumed; error_peek is for one that was looked at but not
// consumed, hence its extra step.
Error TextSource::error_here(std::string_view code) const {
  return placed(Error{std::string(code)}, p_);
}

Error TextSource::error_peek(std::string_view code) const {
  return placed(Error{std::string(code)}, p_ < end_ ? p_ + 1 : end_);
}

Error TextSource::at_value_end(Error e) { return placed(std::move(e), p_); }

Error TextSource::at_container_end(Error e) {
  if (e.has_place()) return e;
  // Consumes the closer if it comes next, so that a missing field in `{"a":1}` is placed at column
  // 7, the brace. This moves the scanner and pops the frame, so the caller must give up with the
  // error and not go on to end_object().
  if (depth_ > 0) {
    skip_ws();
    if (!at_end() && *p_ == frames_[static_cast<std::size_t>(depth_ - 1)].closer) {
      ++p_;
      --depth_;
    }
  }
  return placed(std::move(e), p_);
}

// ---- scanning ----

void TextSource::skip_ws() {
  while (p_ != end_ && is_ws(*p_)) ++p_;
}

// next_key() stops after the key and leaves the colon to this call. An operation that starts a
// value must make it before looking at *p_, or it would take the colon for the value.
Status TextSource::colon_if_pending() {
  if (!pending_colon_) return {};
  pending_colon_ = false;
  skip_ws();
  if (at_end()) return std::unexpected(error_peek(kEofObject));
  if (*p_ != ':') return std::unexpected(error_peek(kExpectedColon));
  ++p_;
  return {};
}

// p_ must be on the bracket. Typed readers and walk() push onto the same frames_, so nesting
// counts across both, and the test keeps depth_ below kMaxDepth. The true marks a container whose
// first member needs no comma before it.
Status TextSource::open(char closer) {
  if (depth_ + 1 >= kMaxDepth) return std::unexpected(error_peek(kRecursionLimit));
  frames_[static_cast<std::size_t>(depth_++)] = Frame{closer, true};
  ++p_;
  return {};
}

// The caller has already consumed the first letter. Each byte is stepped over before the test, so
// `nux` is reported at column 3, the x.
Status TextSource::parse_literal(std::string_view rest) {
  for (char c : rest) {
    if (at_end()) return std::unexpected(error_here(kEofValue));
    if (*p_++ != c) return std::unexpected(error_here(kExpectedIdent));
  }
  return {};
}

// At the first of the four hex digits of a \u escape. A surrogate that is
// not one of a pair fails, unless the value is only being skipped or
// buffered: then the fault is kept for whoever reads the value, U+FFFD
// stands for the escape and the text goes on right after its four digits.
Status TextSource::parse_unicode_escape() {
  const char* digits = p_;
  auto s = parse_paired_escape();
  if (s || !defer_faults_) return s;
  const std::string_view code = s.error().message;
  if (code != kLoneSurrogate && code != kUnexpectedEndOfHexEscape) return s;
  if (!fault_) fault_ = s.error();
  p_ = digits + 4;
  ombrel_config_common::append_utf8(scratch_, 0xFFFD);
  return {};
}

Status TextSource::parse_paired_escape() {
  auto hex4 = [this]() -> Result<std::uint32_t> {
    if (end_ - p_ < 4) {
      p_ = end_;
      return std::unexpected(error_here(kEofString));
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(p_[k]);
      // hex_value gives -1 for other characters and the mask below hides that, so ok carries the
      // verdict until all four bytes are consumed.
      ok = ok && h >= 0;
      v = (v << 4) | static_cast<std::uint32_t>(h & 0xF);
    }
    p_ += 4;
    if (!ok) return std::unexpected(error_here(kInvalidEscape));
    return v;
  };
  auto n = hex4();
  if (!n) return std::unexpected(n.error());
  std::uint32_t cp = *n;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char want : {'\\', 'u'}) {
      if (at_end()) return std::unexpected(error_here(kEofString));
      if (*p_++ != want) return std::unexpected(error_here(kUnexpectedEndOfHexEscape));
    }
    auto n2 = hex4();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
  }
  ombrel_config_common::append_utf8(scratch_, cp);
  return {};
}

// At the byte after the opening quote. Unescaped strings are given straight
// from the text; escaped ones are decoded into scratch_.
Result<std::string_view> TextSource::parse_string() {
  const char* start = p_;
  const char* run = p_;
  bool escaped = false;
  bool bad_utf8 = false;
  for (;;) {
    // Fast path: a run of printable ASCII.
    while (p_ != end_) {
      auto b = static_cast<unsigned char>(*p_);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++p_;
    }
    if (at_end()) return std::unexpected(error_here(kEofString));
    auto b = static_cast<unsigned char>(*p_);
    if (b == '"') break;
    if (b == '\\') {
      // The first escape copies everything since the opening quote; later ones copy only the run
      // since the previous escape. For a\nb that is a, then the newline, then b after the loop.
      if (!escaped) {
        scratch_.assign(start, p_);
        escaped = true;
      } else {
        scratch_.append(run, p_);
      }
      ++p_;
      if (at_end()) return std::unexpected(error_here(kEofString));
      char c = *p_++;
      switch (c) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u':
          if (auto s = parse_unicode_escape(); !s) return std::unexpected(s.error());
          break;
        default: return std::unexpected(error_here(kInvalidEscape));
      }
      run = p_;
      continue;
    }
    if (b < 0x20) {
      ++p_;
      return std::unexpected(error_here(kControlCharacter));
    }
    const auto c = ombrel_config_common::decode_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
    if (!c.valid) {
      bad_utf8 = true;  // reported at the string's end, like other readers
      ++p_;
    } else {
      p_ += c.length;
    }
  }
  std::string_view out;
  if (escaped) {
    scratch_.append(run, p_);
    // This view lasts only until the next string with an escape, which reuses scratch_; a view
    // into the text lasts as long as the text.
    out = scratch_;
  } else {
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
  }
  ++p_;  // closing quote
  // Not one of the faults that can wait: invalid UTF-8 also stops skip() and buffer().
  if (bad_utf8) return std::unexpected(error_here(kInvalidCodePoint));
  return out;
}

// At '-' or a digit.
Result<Number> TextSource::parse_number() {
  const char* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  if (at_end()) return std::unexpected(error_here(kEofValue));
  const char* int_start = p_;
  char c = *p_++;
  if (c == '0') {
    if (!at_end() && is_digit(*p_)) return std::unexpected(error_peek(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (!at_end() && is_digit(*p_)) ++p_;
  } else {
    return std::unexpected(error_here(kInvalidNumber));
  }
  const char* int_end = p_;
  bool is_float = false;
  const char* frac_start = nullptr;
  if (!at_end() && *p_ == '.') {
    ++p_;
    if (at_end()) return std::unexpected(error_peek(kEofValue));
    if (!is_digit(*p_)) return std::unexpected(error_peek(kInvalidNumber));
    frac_start = p_;
    while (!at_end() && is_digit(*p_)) ++p_;
    is_float = true;
  }
  const char* frac_end = p_;
  long long exponent = 0;
  if (!at_end() && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool exp_negative = false;
    if (!at_end() && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
    if (at_end()) return std::unexpected(error_here(kEofValue));
    if (!is_digit(*p_)) {
      ++p_;
      return std::unexpected(error_here(kInvalidNumber));
    }
    while (!at_end() && is_digit(*p_)) {
      // The cap keeps exponent from overflowing, whatever the number of digits: it stops growing
      // at 9,999,999,999 at most, far outside a double's range, and the remaining digits are only
      // stepped over.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }

  Number n;
  if (!is_float) {
    std::uint64_t mag = 0;
    bool overflow = false;
    for (const char* q = int_start; q < int_end; ++q) {
      auto d = static_cast<std::uint64_t>(*q - '0');
      // Tested before multiplying, as the product could wrap. With mag 1844674407370955161, a 5
      // passes and gives the largest uint64_t; for a 6 the limit drops to 1844674407370955160 and
      // the number is read as a double.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = mag;
        return n;
      }
      if (mag == 0) {
        n.kind = Number::Kind::Float;
        n.f = -0.0;
        return n;
      }
      // The negative range reaches one further than the positive, to 2^63. 0 - mag wraps in
      // unsigned arithmetic, so the cast gives -mag even for 2^63, which has no positive int64_t.
      if (mag <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::Signed;
        n.i = static_cast<std::int64_t>(0 - mag);
        return n;
      }
    }
  }
  // A double, correctly rounded.
  n.kind = Number::Kind::Float;
  // Takes fractions, exponents and integers too large for 64 bits. The grammar is already checked,
  // so the range is what can still fail; from_chars then leaves n.f as it was, and the branch
  // below must set it.
  auto res = std::from_chars(start, p_, n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the range fails; below it reads as zero. The decimal magnitude
    // tells which: the place of the first significant digit plus the exponent.
    long long place = 0;
    const char* q = int_start;
    while (q < int_end && *q == '0') ++q;
    if (q < int_end) {
      place = int_end - q;
    } else if (frac_start) {
      const char* r = frac_start;
      while (r < frac_end && *r == '0') ++r;
      place = -(r - frac_start);
    }
    // Only extreme values get here, so the sign of the sum decides. 1e400 has place 1 and sum 401,
    // too large; 0.001e-400 has place -2 and sum -402, which reads as zero.
    if (place + exponent > 0) {
      // Beyond every double, yet a number by the grammar: a skipped or
      // buffered value keeps the fault for whoever reads it.
      if (!defer_faults_) return std::unexpected(error_here(kNumberOutOfRange));
      if (!fault_) fault_ = error_here(kNumberOutOfRange);
      n.f = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else {
      n.f = negative ? -0.0 : 0.0;
    }
  } else if (res.ec != std::errc{}) {
    return std::unexpected(error_here(kInvalidNumber));
  }
  return n;
}

// ---- the Source operations ----

Result<Kind> TextSource::peek() {
  // Consumes the pending colon and white space but nothing of the value, so peek() can be called
  // again. The first byte alone decides: `txt` counts as Bool until parse_literal() refuses it.
  if (auto s = colon_if_pending(); !s) return std::unexpected(s.error());
  skip_ws();
  if (at_end()) return std::unexpected(error_peek(kEofValue));
  switch (*p_) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (*p_ == '-' || is_digit(*p_)) return Kind::Number;
      return std::unexpected(error_peek(kExpectedValue));
  }
}

Result<Unexpected> TextSource::describe_next() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  switch (*k) {
    case Kind::Null: {
      ++p_;
      if (auto s = parse_literal("ull"); !s) return std::unexpected(s.error());
      return Unexpected::null();
    }
    case Kind::Bool: {
      bool value = *p_++ == 't';
      if (auto s = parse_literal(value ? "rue" : "alse"); !s) return std::unexpected(s.error());
      return Unexpected::of_bool(value);
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::unexpected(n.error());
      return n->unexpected();
    }
    case Kind::String: {
      ++p_;
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return Unexpected::of_string(*s);
    }
    // A container is not entered, so p_ stays at its bracket and the error is placed before it; a
    // scalar is consumed and the error placed after it.
    case Kind::Array: return Unexpected::sequence();
    case Kind::Object: return Unexpected::map();
  }
  return Unexpected::null();
}

Error wrong_type(Source& src, std::string_view expected) {
  auto u = src.describe_next();
  // A value that is itself malformed gives its syntax error here and not the type mismatch.
  if (!u) return u.error();
  return src.at_value_end(invalid_type(*u, expected));
}

Status TextSource::read_null(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Null) return std::unexpected(wrong_type(*this, expected));
  ++p_;
  return parse_literal("ull");
}

Result<bool> TextSource::read_bool(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Bool) return std::unexpected(wrong_type(*this, expected));
  bool value = *p_++ == 't';
  if (auto s = parse_literal(value ? "rue" : "alse"); !s) return std::unexpected(s.error());
  return value;
}

Result<Number> TextSource::read_number(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Number) return std::unexpected(wrong_type(*this, expected));
  return parse_number();
}

Result<std::string_view> TextSource::read_string(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::String) return std::unexpected(wrong_type(*this, expected));
  ++p_;
  return parse_string();
}

Result<Identifier> TextSource::read_identifier(std::string_view expected) {
  auto s = read_string(expected);
  if (!s) return std::unexpected(s.error());
  // The text path knows variants by name only: a number has already failed in read_string(), and
  // index stays empty.
  return Identifier{*s, std::nullopt};
}

Status TextSource::skip() {
  NullSink sink;
  return walk(sink, true);
}

Status TextSource::buffer(Content& into) {
  ContentSink sink{into};
  return walk(sink, true);
}

// Reads one whole value into `sink`, iteratively: the frames above the
// current depth are the walk's own stack.
template <class Sink>
Status TextSource::walk(Sink& sink, bool defer_faults) {
  if (auto s = colon_if_pending(); !s) return s;
  // A walk can start inside containers that the caller has open; coming back to this depth means
  // the value is complete.
  const int base = depth_;
  defer_faults_ = defer_faults;
  // The destructor turns deferral off on every way out, so that the next direct read fails on its
  // faults at once.
  struct Strict {
    bool& flag;
    ~Strict() { flag = false; }
  } strict_again{defer_faults_};

  // At the first byte of an object's key (after '{' or ','); reads the key and its colon.
  auto key_and_colon = [&](bool after_comma) -> Status {
    if (at_end()) return std::unexpected(error_peek(after_comma ? kEofValue : kEofObject));
    if (*p_ == '"') {
      ++p_;
      // Cleared before each key, string and number, so that a fault is handed on with the value it
      // belongs to.
      fault_.reset();
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      sink.key(*key, fault_);
      skip_ws();
      if (at_end()) return std::unexpected(error_peek(kEofObject));
      if (*p_ != ':') return std::unexpected(error_peek(kExpectedColon));
      ++p_;
      return {};
    }
    if (after_comma && *p_ == '}') return std::unexpected(error_peek(kTrailingComma));
    return std::unexpected(error_peek(kKeyMustBeString));
  };

  for (;;) {
    // A value starts here.
    skip_ws();
    if (at_end()) return std::unexpected(error_peek(kEofValue));
    bool value_done = true;
    switch (*p_) {
      case '[': {
        if (auto s = open(']'); !s) return s;
        sink.open_array();
        skip_ws();
        if (!at_end() && *p_ == ']') {
          ++p_;
          --depth_;
          sink.close();
        } else {
          if (at_end()) return std::unexpected(error_peek(kEofList));
          value_done = false;
        }
        break;
      }
      case '{': {
        if (auto s = open('}'); !s) return s;
        sink.open_object();
        skip_ws();
        if (!at_end() && *p_ == '}') {
          ++p_;
          --depth_;
          sink.close();
        } else {
          if (auto s = key_and_colon(false); !s) return s;
          value_done = false;
        }
        break;
      }
      case '"': {
        ++p_;
        fault_.reset();
        auto s = parse_string();
        if (!s) return std::unexpected(s.error());
        sink.string(*s, fault_);
        break;
      }
      case 'n': {
        ++p_;
        if (auto s = parse_literal("ull"); !s) return s;
        sink.null();
        break;
      }
      case 't':
      case 'f': {
        bool value = *p_++ == 't';
        if (auto s = parse_literal(value ? "rue" : "alse"); !s) return s;
        sink.boolean(value);
        break;
      }
      default: {
        if (*p_ != '-' && !is_digit(*p_)) return std::unexpected(error_peek(kExpectedValue));
        fault_.reset();
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        sink.number(*n, fault_);
      }
    }
    if (!value_done) continue;

    // After a value: close containers until one wants another element.
    for (;;) {
      // A scalar at the top returns here at once. In [[1],2] the 1 ends at depth 2, its bracket
      // brings depth_ to 1, the comma leaves this loop to read 2, and the last bracket returns to
      // depth 0. Bytes after the value are left to the caller.
      if (depth_ == base) return {};
      const Frame& f = frames_[static_cast<std::size_t>(depth_ - 1)];
      skip_ws();
      if (f.closer == ']') {
        if (at_end()) return std::unexpected(error_peek(kEofList));
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (at_end()) return std::unexpected(error_peek(kEofValue));
          if (*p_ == ']') return std::unexpected(error_peek(kTrailingComma));
          break;
        }
        if (*p_ != ']') return std::unexpected(error_peek(kExpectedListCommaOrEnd));
      } else {
        if (at_end()) return std::unexpected(error_peek(kEofObject));
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (auto s = key_and_colon(true); !s) return s;
          break;
        }
        if (*p_ != '}') return std::unexpected(error_peek(kExpectedObjectCommaOrEnd));
      }
      ++p_;
      --depth_;
      sink.close();
    }
  }
}

Status TextSource::begin_array() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Array) return std::unexpected(wrong_type(*this, "a sequence"));
  return open(']');
}

Result<bool> TextSource::has_element() {
  // Needs an array opened by begin_array() as the innermost container. After true, one element
  // must be read before the next call; on false the bracket stays for end_array(), which pops the
  // frame.
  Frame& f = frames_[static_cast<std::size_t>(depth_ - 1)];
  skip_ws();
  if (at_end()) return std::unexpected(error_peek(kEofList));
  if (*p_ == ']') return false;
  if (f.first) {
    f.first = false;
    return true;
  }
  if (*p_ != ',') return std::unexpected(error_peek(kExpectedListCommaOrEnd));
  ++p_;
  skip_ws();
  if (at_end()) return std::unexpected(error_peek(kEofValue));
  if (*p_ == ']') return std::unexpected(error_peek(kTrailingComma));
  return true;
}

// The count is not needed here, since the text shows whether elements are left. After two of
// [1,2,3] the comma is stepped over and the error is placed at the 3.
Status TextSource::end_array(std::size_t) {
  skip_ws();
  if (at_end()) return std::unexpected(error_peek(kEofList));
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return {};
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (!at_end() && *p_ == ']') return std::unexpected(error_peek(kTrailingComma));
  }
  return std::unexpected(error_peek(kTrailingCharacters));
}

Status TextSource::begin_object() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Object) return std::unexpected(wrong_type(*this, "a map"));
  return open('}');
}

Result<std::optional<std::string_view>> TextSource::next_key() {
  if (auto s = colon_if_pending(); !s) return std::unexpected(s.error());
  Frame& f = frames_[static_cast<std::size_t>(depth_ - 1)];
  skip_ws();
  if (at_end()) return std::unexpected(error_peek(kEofObject));
  // The brace is left unread so that at_container_end() can place a missing field at it;
  // end_object() consumes it.
  if (*p_ == '}') return std::optional<std::string_view>{};
  if (f.first) {
    f.first = false;
  } else {
    if (*p_ != ',') return std::unexpected(error_peek(kExpectedObjectCommaOrEnd));
    ++p_;
    skip_ws();
    if (at_end()) return std::unexpected(error_peek(kEofValue));
  }
  if (*p_ == '"') {
    ++p_;
    auto key = parse_string();
    if (!key) return std::unexpected(key.error());
    // Putting off the colon lets an error about the key itself, such as a duplicate, be placed
    // before it. The returned view may lie in scratch_, so the key must be used before its value
    // is read.
    pending_colon_ = true;
    return std::optional<std::string_view>{*key};
  }
  if (*p_ == '}') return std::unexpected(error_peek(kTrailingComma));
  return std::unexpected(error_peek(kKeyMustBeString));
}

Status TextSource::end_object() {
  skip_ws();
  if (at_end()) return std::unexpected(error_peek(kEofObject));
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return {};
  }
  if (*p_ == ',') return std::unexpected(error_peek(kTrailingComma));
  return std::unexpected(error_peek(kTrailingCharacters));
}

Result<EnumHead> TextSource::read_enum_head() {
  if (auto s = colon_if_pending(); !s) return std::unexpected(s.error());
  skip_ws();
  if (at_end()) return std::unexpected(error_peek(kEofValue));
  if (*p_ == '"') {
    ++p_;
    auto s = parse_string();
    if (!s) return std::unexpected(s.error());
    return EnumHead{std::string(*s), false};
  }
  if (*p_ != '{') return std::unexpected(error_peek(kExpectedValue));
  if (auto s = open('}'); !s) return std::unexpected(s.error());
  auto name = read_string("variant identifier");
  if (!name) return std::unexpected(name.error());
  // The name is copied, as reading a payload may overwrite scratch_.
  return EnumHead{std::string(*name), true};
}

Status TextSource::enter_payload() {
  // Same colon handling as after next_key(), for a key that read_enum_head() read as a plain
  // string.
  pending_colon_ = true;
  return colon_if_pending();
}

Status TextSource::read_unit_payload() { return read_null("unit"); }

Status TextSource::end_enum(const EnumHead& head) {
  // Without a payload no frame was opened, so there is none to pop. With one, the brace must
  // follow directly, which refuses a second member.
  if (!head.has_payload) return {};
  skip_ws();
  if (at_end()) return std::unexpected(error_here(kEofObject));
  if (*p_ != '}') return std::unexpected(error_here(kExpectedValue));
  ++p_;
  --depth_;
  return {};
}

Status TextSource::finish() {
  skip_ws();
  // Without this, `{} x` would pass as a complete value.
  if (!at_end()) return std::unexpected(error_peek(kTrailingCharacters));
  return {};
}

Status parse_content(std::string_view text, Content& into) {
  // The whole text is the value asked for: nothing in it is deferred.
  TextSource src(text);
  if (auto s = src.read_whole(into); !s) return s;
  return src.finish();
}

Status TextSource::read_whole(Content& into) {
  ContentSink sink{into};
  // Without deferral, a lone surrogate or 1e999 fails here at once, where buffer() would keep the
  // fault in the node.
  return walk(sink, false);
}

}  // namespace ombrel_proto::json
