/*
 * Turns the name of an uploaded file into a suffix within the kNameBytes and kNameChars limits.
 * The name is cut to its last path part, filtered, composed, trimmed and, only if still too long,
 * shortened around its extension. The work is done on code points, not bytes, so no cut can split
 * a UTF-8 sequence. Measuring has to come after composing and trimming, since both change the
 * length.
 */
#include "runner/transfer/sanitize.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <vector>

#include "common/text.hpp"

namespace ombrel_runner::transfer {
namespace {

using ombrel_config_common::decode_utf8;
using ombrel_config_common::is_white_space;

bool dropped(char32_t c) {
  // Control characters include tab and newline. As this test runs before the white space rule,
  // they vanish and do not become spaces: a tab between "a" and "b" leaves "ab".
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    // U+200C and U+200D are absent from the list and so are kept; some scripts and joined emoji
    // depend on them.
    case 0x00ad: case 0x061c: case 0x180e: case 0x200b: case 0x200e: case 0x200f: case 0x2028: case 0x2029:
    case 0xfeff: case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      break;
  }
  return (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206f) ||
         (c >= 0xfff9 && c <= 0xfffb) || (c >= 0xe0000 && c <= 0xe007f);
}

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::vector<char32_t> chars_of(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = decode_utf8(text, pos);
    out.push_back(ch.code_point);
    pos += ch.length;
  }
  return out;
}

std::string nfc(const std::string& text) {
  // utf8proc_NFC reads up to a NUL, which dropped() has already removed from the text. It returns
  // malloc'ed memory, released below, or null on failure, in which case the text stays uncomposed.
  // As an example, "e" followed by U+0301 becomes one character, 2 bytes instead of 3.
  utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
  if (composed == nullptr) return text;
  std::string out(reinterpret_cast<const char*>(composed));
  std::free(composed);
  return out;
}

// Must agree with what append_utf8 writes, as the byte limit is checked with these lengths before
// the text is built.
std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

void drop_trailing_dots_and_spaces(std::vector<char32_t>& chars) {
  while (!chars.empty() && (chars.back() == '.' || chars.back() == ' ')) chars.pop_back();
}

std::string text_of(const std::vector<char32_t>& chars, std::size_t from = 0, std::size_t to = std::string::npos) {
  std::string out;
  for (std::size_t i = from; i < std::min(to, chars.size()); ++i) append_utf8(out, chars[i]);
  return out;
}

}  // namespace

std::string sanitize_upload_suffix(std::string_view name) {
  // The part after the last slash or backslash.
  const auto cut = name.find_last_of("/\\");
  const std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);

  // Drop the invisible and forbidden characters; other white space
  // becomes a plain space.
  std::string kept;
  for (char32_t c : chars_of(base)) {
    if (dropped(c)) continue;
    append_utf8(kept, is_white_space(c) ? U' ' : c);
  }

  // Composed form, trimmed, with no dots or spaces at the end.
  auto chars = chars_of(nfc(kept));
  std::size_t first = 0;
  while (first < chars.size() && is_white_space(chars[first])) ++first;
  chars.erase(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(first));
  while (!chars.empty() && is_white_space(chars.back())) chars.pop_back();
  drop_trailing_dots_and_spaces(chars);

  std::size_t bytes = 0;
  for (char32_t c : chars) bytes += utf8_length(c);
  std::string result;
  if (bytes <= kNameBytes && chars.size() <= kNameChars) {
    result = text_of(chars);
  } else {
    // Shorten, keeping a short extension without spaces.
    std::size_t ext_start = chars.size();
    // Looks backwards for the last dot and stops there, so "a.tar.gz" offers only ".gz". Index 0
    // is never reached: a leading dot, as in ".profile", does not start an extension.
    for (std::size_t i = chars.size(); i-- > 1;) {
      if (chars[i] != '.') continue;
      const std::size_t len = chars.size() - i;
      bool space = false;
      for (std::size_t j = i; j < chars.size(); ++j) space = space || chars[j] == ' ';
      // The length includes the dot, so 1 to 16 characters may follow it. Otherwise ext_start
      // stays at the end and the name is cut as one piece.
      if (len >= 2 && len <= 17 && !space) ext_start = i;
      break;
    }
    std::size_t ext_bytes = 0;
    for (std::size_t i = ext_start; i < chars.size(); ++i) ext_bytes += utf8_length(chars[i]);
    const std::size_t ext_chars = chars.size() - ext_start;
    std::vector<char32_t> stem;
    std::size_t stem_bytes = 0;
    for (std::size_t i = 0; i < ext_start; ++i) {
      const std::size_t b = utf8_length(chars[i]);
      // Room for the extension is reserved under both limits. The first character that would break
      // either one ends the stem.
      if (stem.size() + 1 + ext_chars > kNameChars || stem_bytes + b + ext_bytes > kNameBytes) break;
      stem.push_back(chars[i]);
      stem_bytes += b;
    }
    // The cut may fall just after a space or dot: "my report.pdf" cut after "my " gives "my.pdf".
    drop_trailing_dots_and_spaces(stem);
    result = text_of(stem) + text_of(chars, ext_start);
  }
  if (result.empty() || result == "." || result == "..") return "file";
  return result;
}

}  // namespace ombrel_runner::transfer
