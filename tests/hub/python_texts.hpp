// Texts written by Python's json, as an outside maker of the request and
// event texts in the fan-out, attention and authorization tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "hub/codec_support.hpp"
#include "skip_or_fail.hpp"

namespace hub_test {

inline constexpr const char* kSessionA = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
inline constexpr const char* kSessionB = "0f1c2d3e-0000-4000-8000-00000000000b";

// Evaluates each Python expression to a text, in a program where `json` is
// imported, D(o) is json.dumps(o) with compact separators, SID and SID2 are
// the two session ids above and `prelude` has run. None when python3 is
// missing or the program failed.
inline std::optional<std::vector<std::string>> python_texts(const std::vector<std::string>& exprs,
                                                            const std::string& prelude = {}) {
  std::string program =
      "import json, sys\n"
      "def D(o): return json.dumps(o, separators=(',', ':'))\n"
      "SID = '" + std::string(kSessionA) + "'\n"
      "SID2 = '" + std::string(kSessionB) + "'\n" +
      prelude + "\ntexts = [\n";
  for (const auto& e : exprs) program += "  " + e + ",\n";
  program += "]\nsys.stdout.buffer.write(b'\\0'.join(t.encode('utf-8') for t in texts))\n";
  auto out = codec_test::python_output(program);
  if (!out) return std::nullopt;
  std::vector<std::string> texts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= out->size(); ++i) {
    if (i == out->size() || (*out)[i] == '\0') {
      texts.push_back(out->substr(start, i - start));
      start = i + 1;
    }
  }
  if (texts.size() != exprs.size()) return std::nullopt;
  return texts;
}

}  // namespace hub_test

// Declares `var` as the texts of `exprs`; without Python the test is skipped,
// except in CI, where its absence is a broken set-up.
#define PYTHON_TEXTS(var, ...)                                                                   \
  const auto var##_made = ::hub_test::python_texts(__VA_ARGS__);                                 \
  OMBREL_REQUIRE_REFERENCE(var##_made.has_value(), "python3 is missing or failed: the texts cannot be written"); \
  const std::vector<std::string>& var = *var##_made
