// Small text helpers over UTF-8 byte strings: validity, lossy conversion with
// U+FFFD, trimming of Unicode white space, and the quoted form used in
// messages that show a name someone offered.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel_config_common {

// One decoded character: its code point (U+FFFD for an invalid sequence) and
// how many bytes it took. An invalid sequence counts as one character per
// maximal ill-formed subpart, as the Unicode standard recommends.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the character that starts at `pos` (pos < text.size()). The one
// UTF-8 decoder of the program (the terminal screen model keeps its own,
// streaming one); inline, as the JSON reader and writer call it on every
// character that is not ASCII.
inline Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (pos + len >= text.size()) return {0xFFFD, len, false};
    const unsigned char b = byte(pos + len);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) return {0xFFFD, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

// Appends the UTF-8 bytes of a code point (a Unicode scalar value).
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Whether the bytes are well-formed UTF-8. Runs of ASCII go eight bytes at a
// time.
bool is_utf8(std::string_view bytes) noexcept;

// The bytes as valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True for the characters of Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without white space at either end. Invalid bytes are not white
// space, so they stay.
std::string_view trim(std::string_view text) noexcept;

// The text in double quotes with a backslash before '"' and '\', and escapes
// for control characters (\t, \r, \n, \0, else \u{XX}); invalid bytes show
// as U+FFFD.
std::string quoted(std::string_view text);

}  // namespace ombrel_config_common
