// Answers the kitty keyboard protocol's flag query (ESC[?u) that a program
// prints to learn which keyboard enhancements are on: the runner answers
// "none" (ESC[?0u) itself and takes the query out of the output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrel_runner::query {

inline constexpr std::string_view kQuery = "\x1b[?u";
inline constexpr std::string_view kAnswer = "\x1b[?0u";

class QueryFilter {
 public:
  struct Result {
    std::string passed;
    std::vector<std::string_view> answers;  // each kAnswer
  };
  Result feed(std::string_view chunk);
  // Whether feed would pass the chunk as it is, answering nothing and
  // holding nothing back (most output): then the chunk need not be fed.
  bool passes_whole(std::string_view chunk) const;
  std::string_view held() const { return held_; }

 private:
  std::string held_;  // an unfinished beginning of the query, 1 to 3 bytes
};

}  // namespace ombrel_runner::query
