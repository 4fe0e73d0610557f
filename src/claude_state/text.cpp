/*
 * Trims and splits text by moving views over it; only `lf_to_space` makes a copy. `trim` asks
 * `ws_front` and `ws_back` for the byte length of one white-space character and cuts until they
 * answer 0. The line readers keep a view and a position, so the text must outlive them and the
 * lines they give.
 */
#include "claude_state/text.hpp"

namespace ombrel_claude_state::text {

namespace {

// Bytes of a White_Space character at the front, 0 when none.
std::size_t ws_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    const auto d = static_cast<unsigned char>(s[1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto d = static_cast<unsigned char>(s[1]);
  const auto e = static_cast<unsigned char>(s[2]);
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;                 // U+1680
  if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF))
    return 3;                                                        // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;                 // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;                 // U+3000
  return 0;
}

std::size_t ws_back(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s.back());
  // In UTF-8 a byte below 0x80 is a whole character, so no earlier byte needs a look.
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2 && (c == 0x85 || c == 0xA0))
    return 2;
  // The answer must be exactly 3. For a space followed by a two-byte letter, `ws_front` answers 1
  // for the space, which says nothing about the end of the text.
  if (s.size() >= 3 && ws_front(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (std::size_t k = ws_front(s)) s.remove_prefix(k);
  while (std::size_t k = ws_back(s)) s.remove_suffix(k);
  return s;
}

std::string lf_to_space(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

bool Lines::next(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  const std::size_t nl = text_.find('\n', pos_);
  // An unterminated last line keeps a trailing "\r", since that is dropped only before a line
  // feed.
  if (nl == std::string_view::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
    return true;
  }
  line = text_.substr(pos_, nl - pos_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos_ = nl + 1;
  return true;
}

LinesBackward::LinesBackward(std::string_view text) : text_(text), end_(text.size()) {
  // A final line feed ends the last line; it does not start an empty one.
  if (!text_.empty() && text_.back() == '\n') --end_;
  // The text "\n" is not empty: `end_` becomes 0, yet one empty line is still due.
  done_ = text_.empty();
}

bool LinesBackward::next(std::string_view& line) {
  if (done_) return false;
  const bool terminated = end_ < text_.size();  // a '\n' follows this line
  // With `end_` at 0, `end_ - 1` would wrap around and search the whole text.
  const std::size_t nl = end_ == 0 ? std::string_view::npos : text_.rfind('\n', end_ - 1);
  const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  line = text_.substr(start, end_ - start);
  if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (nl == std::string_view::npos) {
    done_ = true;
  } else {
    // The line feed found is where the preceding line ends. For "a\r\nb" the first call gives "b"
    // and sets `end_` to 2; the second takes "a\r" and drops its "\r".
    end_ = nl;
  }
  return true;
}

std::string_view drop_partial_first_line(std::string_view s) {
  const std::size_t nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(nl + 1);
}

}  // namespace ombrel_claude_state::text
