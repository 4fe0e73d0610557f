/*
 * Checks, repairs, trims and quotes UTF-8 text and classifies single code points. The functions
 * that walk a string step by the length decode_utf8 returns, which is at least 1 even for an
 * invalid sequence, so their loops end on any input.
 */
#include "common/text.hpp"
#include "common/text_class.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace ombrel_config_common {

namespace {

// Whether the eight bytes at `p` are all ASCII.
bool ascii_word(const char* p) noexcept {
  std::uint64_t w;
  // Copied because `p` may have any alignment; the mask then tests the top bit of each byte, so
  // byte order does not matter.
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool is_utf8(std::string_view bytes) noexcept {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // The bound keeps the load inside the text. A word with any non-ASCII byte goes to the
    // decoder, one character at a time, until eight ASCII bytes follow again.
    if (i + 8 <= n && ascii_word(bytes.data() + i)) {
      i += 8;
      continue;
    }
    const auto c = decode_utf8(bytes, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The output can outgrow the input, as one bad byte becomes the three bytes of U+FFFD.
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      std::size_t j = i + 1;
      while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
      out.append(bytes.substr(i, j - i));
      i = j;
      continue;
    }
    // For "a", E2, 82, "z" the decoder stops at "z" with length 2, so the cut-off pair gives one
    // U+FFFD and "z" is kept.
    const auto c = decode_utf8(bytes, i);
    if (c.valid)
      out.append(bytes.substr(i, c.length));
    else
      out.append(kReplacementUtf8);
    i += c.length;
  }
  return out;
}

bool is_alphanumeric(char32_t c) noexcept {
  if (c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto c = decode_utf8(text, start);
    if (!c.valid || !is_white_space(c.code_point)) break;
    start += c.length;
  }
  text.remove_prefix(start);
  // From the back: find the last character that is not white space.
  std::size_t end = 0;
  // Decoding only runs forwards, so the whole text is scanned. For "a b " `end` goes to 1, stays
  // there over the inner space, moves to 3 and stays.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_utf8(text, i);
    i += c.length;
    if (!c.valid || !is_white_space(c.code_point)) end = i;
  }
  return text.substr(0, end);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_utf8(text, i);
    const char32_t cp = c.code_point;
    // Tested by `valid`, not by code point, since a genuine U+FFFD in the text decodes to the same
    // value.
    if (!c.valid) {
      append_utf8(out, 0xFFFD);
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace ombrel_config_common
