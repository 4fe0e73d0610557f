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

// Decodes the character that starts at `pos` (pos < text.size()).
Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept;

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
