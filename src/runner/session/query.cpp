/*
 * Finds the query even when it is split between chunks: an unfinished beginning at a chunk's end
 * is held and put in front of the next one.
 */
#include "runner/session/query.hpp"

#include <algorithm>
#include <cstring>

namespace ombrel_runner::query {

bool QueryFilter::passes_whole(std::string_view chunk) const {
  if (!held_.empty() || chunk.find(kQuery) != std::string_view::npos) return false;
  const std::size_t max = std::min(kQuery.size() - 1, chunk.size());
  for (std::size_t n = max; n > 0; --n)
    if (chunk.substr(chunk.size() - n) == kQuery.substr(0, n)) return false;
  return true;
}

QueryFilter::Result QueryFilter::feed(std::string_view chunk) {
  Result r;
  std::string joined;
  std::string_view s = chunk;
  if (!held_.empty()) {
    joined = std::move(held_);
    held_.clear();
    joined.append(chunk);
    s = joined;
  }
  r.passed.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run up to the next ESC at once.
    const void* esc = std::memchr(s.data() + i, 0x1b, s.size() - i);
    const std::size_t at = esc ? static_cast<std::size_t>(static_cast<const char*>(esc) - s.data()) : s.size();
    r.passed.append(s.substr(i, at - i));
    i = at;
    if (i >= s.size()) break;
    const std::size_t left = s.size() - i;
    if (left >= kQuery.size()) {
      if (s.substr(i, kQuery.size()) == kQuery) {
        r.answers.push_back(kAnswer);
        i += kQuery.size();
        continue;
      }
    } else if (s.substr(i) == kQuery.substr(0, left)) {
      // Too few bytes are left to decide: after "ab" ESC[ the last two wait here, and a next chunk
      // starting with ?u completes the query.
      held_.assign(s.substr(i));
      break;
    }
    // An ESC that starts something else passes alone and the search resumes right behind it, so
    // ESC ESC[?u is still answered.
    r.passed.push_back(s[i]);
    ++i;
  }
  return r;
}

}  // namespace ombrel_runner::query
