// Cleaning of delivery header fields: which characters become spaces.
#include <gtest/gtest.h>

#include "runner/bus/deliver/clean_field.hpp"

namespace ombrel_runner::bus::deliver {
namespace {

TEST(CleanField, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"\x01\x02\x1f", "   "},
      {"a\nb\rc\td", "a b c d"},
      {"x\r\ny", "x  y"},
      {"\x7f" "\xc2\x80" "\xc2\x85" "\xc2\x9f", "    "},
      {"\xc2\xa0\xc2\xa1", "\xc2\xa0\xc2\xa1"},              // no-break space, inverted exclamation kept
      {"a\xc2\xb7" "b", "a b"},                               // middle dot: one byte shorter
      {"\xc2\xb6\xc2\xb8", "\xc2\xb6\xc2\xb8"},              // pilcrow, cedilla kept
      {"a|b", "a b"},
      {"!\"#$%&'()*+,-./:;<=>?@[\\]^_`{}~", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{}~"},
      {"caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8b", "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8b"},  // U+2028, U+2029, U+200B kept
      {"bot \xc2\xb7 fake | route\n", "bot   fake   route "},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_field(c.in), c.out) << c.in;
  EXPECT_EQ(clean_field("a\xc2\xb7" "b").size(), 3u);
}

}  // namespace
}  // namespace ombrel_runner::bus::deliver
