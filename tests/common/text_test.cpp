#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ombrel_config_common;

TEST(Text, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one maximal subpart.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      // A surrogate encoding: the lead byte alone, then two lone continuations.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      // Past the eight-byte ASCII runs: the invalid byte after a long run.
      {"abcdefgh" "ijklmnop" "\xFF" "q", "abcdefghijklmnop\xEF\xBF\xBD" "q"},
      {"abcdefg" "\xC3\xA9" "hijklmnop" "\x80", "abcdefg\xC3\xA9hijklmnop\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, DecodingGivesCodePointsAndLengths) {
  struct Case {
    std::string text;
    char32_t code_point;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
      {"\xE0\x80\x80", 0xFFFD, 1, false},      // overlong
      {"\xE2\x82", 0xFFFD, 2, false},          // cut short
      {"\x80", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const auto got = decode_utf8(c.text, 0);
    EXPECT_EQ(got.code_point, c.code_point) << c.text;
    EXPECT_EQ(got.length, c.length) << c.text;
    EXPECT_EQ(got.valid, c.valid) << c.text;
    if (c.valid) {
      std::string encoded;
      append_utf8(encoded, c.code_point);
      EXPECT_EQ(encoded, c.text);
    }
  }
}

}  // namespace
