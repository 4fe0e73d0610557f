// Text helpers shared by the agent state readers: Unicode white-space
// trimming and line splitting. UTF-8 checks and lossy decoding are common's
// (common/text.hpp: is_utf8, lossy_utf8).
//
// The readers take files written by other programs, so every byte sequence
// must be accepted. Lines are split like Rust's `str::lines`: at "\n", with a
// "\r" directly before the "\n" dropped, and without an empty line after a
// final "\n".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel_claude_state::text {

// Trim characters with the Unicode White_Space property at both ends.
std::string_view trim(std::string_view s);

// True when the text holds nothing but Unicode white space.
inline bool blank(std::string_view s) { return trim(s).empty(); }

// Replace every line feed by a space.
std::string lf_to_space(std::string_view s);

// Lines from the first to the last.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // Stores the next line in `line`; false when the lines ran out.
  bool next(std::string_view& line);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Lines from the last to the first (the same lines as `Lines`).
class LinesBackward {
 public:
  explicit LinesBackward(std::string_view text);
  bool next(std::string_view& line);

 private:
  std::string_view text_;
  std::size_t end_;  // one past the end of the next line to give
  bool done_ = false;
};

// Drop everything up to and including the first line feed; the whole text
// when it holds none. Used when a read began inside a line.
std::string_view drop_partial_first_line(std::string_view s);

inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace ombrel_claude_state::text
