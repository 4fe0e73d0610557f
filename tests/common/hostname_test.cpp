/*
 * Checks the short host name in two ways: a table of raw names with fixed answers, and this
 * machine's own name against what the hostname command prints.
 */
#include "common/hostname.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/text.hpp"
#include "skip_or_fail.hpp"

namespace hostname = ombrel_config_common::hostname;

TEST(Hostname, ShortNameTable) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> expected;
  };
  // The name ends at the first dot or zero byte and is trimmed, so " build-7 .example.org " gives
  // "build-7". When nothing is left, as with ".local", there is no name.
  const Case cases[] = {
      {"Mac-mini.local", "Mac-mini"},
      {"studio", "studio"},
      {".local", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {" build-7 .example.org ", "build-7"},
      {std::string_view("box\0junk", 8), "box"},
      {"caf\xe9.lan", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostname::short_name(c.raw), c.expected) << c.raw;
}

TEST(Hostname, MatchesTheSystemsShortHostName) {
  FILE* p = ::popen("hostname -s 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  OMBREL_REQUIRE_REFERENCE(::pclose(p) == 0, "hostname -s is not available");
  // The command ends its output with a line break, which is not part of the name.
  const auto reference = ombrel_config_common::trim(std::string_view(buf, n));
  const auto ours = hostname::machine_hostname_short();
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, reference);
}
