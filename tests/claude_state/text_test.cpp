/*
 * Checks Unicode trimming and two line readers, one running forward and one backward, which must
 * yield the same lines for the same text.
 */
#include <gtest/gtest.h>

#include "claude_state/text.hpp"

namespace cs = ombrel_claude_state;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(cs::text::trim(" \t\xC2\xA0x y\xE3\x80\x80\r\n"), "x y");
  EXPECT_EQ(cs::text::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is no white space
  EXPECT_TRUE(cs::text::blank(" \xE2\x80\xA8 "));
}

TEST(Text, LinesSplitLikeTheAgentsDo) {
  auto fwd = [](std::string_view t) {
    std::vector<std::string> v;
    cs::text::Lines l(t);
    std::string_view s;
    while (l.next(s)) v.emplace_back(s);
    return v;
  };
  auto back = [](std::string_view t) {
    std::vector<std::string> v;
    cs::text::LinesBackward l(t);
    std::string_view s;
    while (l.next(s)) v.insert(v.begin(), std::string(s));
    return v;
  };
  for (std::string_view t : {"", "\n", "a", "a\n", "a\r\nb\r", "a\n\nb\n", "\r\n\r\n"}) {
    EXPECT_EQ(fwd(t), back(t)) << t;
  }
  // A carriage return goes only together with the line feed behind it, so the one ending the text
  // stays; a final line feed opens no empty last line.
  EXPECT_EQ(fwd("a\r\nb\r"), (std::vector<std::string>{"a", "b\r"}));
  EXPECT_EQ(fwd("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
}
