// Homes, folder keys, timestamps and the strict JSON reading.
#include <gtest/gtest.h>

#include "claude_state/home.hpp"
#include "claude_state/json.hpp"
#include "claude_state/path.hpp"
#include "claude_state/time.hpp"
#include "fixture.hpp"

namespace cs = ombrel_claude_state;
using test_support::ScopedEnv;

TEST(CanonKey, Table) {
  struct Case {
    std::string_view in, key;
  } cases[] = {
      {"/Users/me/Code/app/", "/Users/me/Code/app"},
      {"/Users/me/Code/app", "/Users/me/Code/app"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
      {"C:\\Users\\Me\\Code\\", "c:/users/me/code"},
      {"c:/Users/Me", "c:/users/me"},
      {"C:\\", "c:"},
      {"\\\\?\\C:\\Work\\App", "c:/work/app"},
      {"\\\\?\\UNC\\Server\\Share\\Dir\\", "//server/share/dir"},
      {"\\\\Server\\Share", "//server/share"},
      {"src\\Main", "src/main"},
      {"/tmp/\xC3\x84\\B", "/tmp/\xC3\x84/b"},
      {"\\\\?\\UNC\\", "/"},
      {"\\\\?\\", ""},
      {"/home/ann/my\\dir", "/home/ann/my/dir"},
      {"/a//b/", "/a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cs::canon_key(c.in), c.key) << c.in;
  // Plain slash paths differ by case; paths with a drive letter do not.
  EXPECT_FALSE(cs::same_cwd("/Users/Me/app", "/users/me/app"));
  EXPECT_TRUE(cs::same_cwd("C:\\Users\\Me", "c:/users/me"));
}

TEST(PathRules, ComponentsExtensionsAndStems) {
  // Unlike canon_key, this folds doubled slashes and inner "." parts. A leading "." is kept, and
  // ".." is not resolved, since through a symbolic link /a/../b need not be /b.
  EXPECT_EQ(cs::path::component_key("/a/b/"), "/a/b");
  EXPECT_EQ(cs::path::component_key("/a//b"), "/a/b");
  EXPECT_EQ(cs::path::component_key("a/./b"), "a/b");
  EXPECT_EQ(cs::path::component_key("./a"), "./a");
  EXPECT_NE(cs::path::component_key("/a/../b"), cs::path::component_key("/b"));
  // A leading dot belongs to the name and starts no extension, so the stem of ".jsonl" is the
  // whole name.
  EXPECT_EQ(cs::path::extension_of_name(".jsonl"), std::nullopt);
  EXPECT_EQ(cs::path::extension_of_name("a.b.json"), "json");
  EXPECT_EQ(cs::path::extension_of_name("x.JSON"), "JSON");
  EXPECT_EQ(cs::path::extension_of_name(".."), std::nullopt);
  EXPECT_EQ(cs::path::stem_of_name("a.b.json"), "a.b");
  EXPECT_EQ(cs::path::stem_of_name(".jsonl"), ".jsonl");
  EXPECT_EQ(cs::path::file_name("/x/y/"), "y");
  EXPECT_EQ(cs::path::parent_name("/p/q/r.jsonl"), "q");
}

// Milliseconds need at least three fraction digits: .5 and .25 count as 0, and .123456 is cut to
// 123. A zone offset is ignored, so +02:00 gives the same value as none. The day is not checked
// against the month's length but rolls over: 30 February 2025 is two days past the 28th, hence 2
// March, and in the leap year 2024 it is 1 March.
TEST(ParseIso8601, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00", 0},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"2025-03-04T05:06:07.123Z", 1741064767123},
      {"2025-03-04T05:06:07.5Z", 1741064767000},
      {"2025-03-04T05:06:07.25", 1741064767000},
      {"2025-03-04T05:06:07.123456Z", 1741064767123},
      {"2025-03-04T05:06:07+02:00", 1741064767000},
      {"2025-03-04T05:06:07", 1741064767000},
      {"2025-03-04 05:06:07", std::nullopt},
      {"2025-3-4T05:06:07", std::nullopt},
      {"2025-13-01T00:00:00", std::nullopt},
      {"2025-01-00T00:00:00", std::nullopt},
      {"2025-01-01T24:00:00", std::nullopt},
      {"2025-01-01T00:60:00", std::nullopt},
      {"2025-01-01t00:00:00", std::nullopt},
      {"2025-01-01T00:00:0", std::nullopt},
      {"2025-01-01T0 :00:00", std::nullopt},
      {"2025-02-30T00:00:00", 1740873600000},  // = 2025-03-02
      {"2024-02-30T00:00:00", 1709251200000},  // = 2024-03-01
      {"2025-01-01T00:00:60", 1735689660000},  // = 00:01:00
      {"2026-12-13T13:43:01.392Z", 1797169381392},
  };
  for (const auto& c : cases) EXPECT_EQ(cs::parse_iso8601_ms(c.in), c.ms) << c.in;
  EXPECT_EQ(cs::parse_iso8601_ms("2025-03-02T00:00:00"), cs::parse_iso8601_ms("2025-02-30T00:00:00"));
}

TEST(Homes, FromEnvironment) {
  {
    // The variable is taken as it stands, with no .claude appended.
    ScopedEnv c("CLAUDE_CONFIG_DIR", "/x/claude~");
    EXPECT_EQ(cs::ClaudeHome::from_env().dir, "/x/claude~");
  }
  {
    // An empty variable counts as unset, so the home folder decides.
    ScopedEnv c("CLAUDE_CONFIG_DIR", "");
    ScopedEnv h("HOME", "/home/ann");
    EXPECT_EQ(cs::ClaudeHome::from_env().dir, "/home/ann/.claude");
  }
  {
    ScopedEnv c("CLAUDE_CONFIG_DIR", nullptr);
    ScopedEnv h("HOME", "");
    // The user database's home folder stands in for an empty HOME.
    const auto home = cs::user_home();
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(cs::ClaudeHome::from_env().dir, *home / ".claude");
  }
}

TEST(Json, StrictReadingNotesRepeatedKeysWhereTheyOccur) {
  // Repeats are noted under the path of the object holding them: "" is the root, /b a member, and
  // /l/[] the elements of an array. The doubled "c" is therefore not reported at the root.
  auto doc = cs::json::parse_strict(R"({"a":1,"b":{"c":1,"c":2},"a":3,"l":[{"d":1,"d":1}]})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->repeats_any("", {"a"}));
  EXPECT_FALSE(doc->repeats_any("", {"c"}));
  EXPECT_TRUE(doc->repeats_any("/b", {"c"}));
  EXPECT_TRUE(doc->repeats_any("/l/[]", {"d"}));
  EXPECT_EQ(doc->value["b"]["c"], 2);  // the later value is kept
}

TEST(Json, RefusesWhatIsNotOneJsonValue) {
  for (std::string_view bad : {"", "{} x", "{\"a\":1}{}", "\xEF\xBB\xBF{}", "{\"a\":\"\xFF\"}",
                               "[\"\\ud800\"]", "{'a':1}", "[1,]"}) {
    EXPECT_FALSE(cs::json::parse(bad)) << bad;
  }
  EXPECT_TRUE(cs::json::parse(" {\"a\":[1,2]} \n"));
  // Nesting is bounded; the reader never recurses.
  EXPECT_TRUE(cs::json::parse(std::string(100, '[') + std::string(100, ']')));
  EXPECT_FALSE(cs::json::parse(std::string(200000, '[') + std::string(200000, ']')));
}

TEST(Json, IntegersAreExact) {
  // The large values are the 64-bit unsigned maximum, one more than it, and one more than the
  // signed maximum. A double holds 53 bits of precision and could not tell such neighbours apart.
  auto v = cs::json::parse(R"([1, -3, 1.5, 1e3, 18446744073709551615, 18446744073709551616, 9223372036854775808])");
  ASSERT_TRUE(v);
  const auto& a = *v;
  EXPECT_EQ(cs::json::as_u64(a[0]), 1u);
  EXPECT_EQ(cs::json::as_u64(a[1]), std::nullopt);
  EXPECT_EQ(cs::json::as_i64(a[1]), -3);
  EXPECT_EQ(cs::json::as_u64(a[2]), std::nullopt);
  // 1e3 is whole but written as a floating-point number, so it is no integer here.
  EXPECT_EQ(cs::json::as_u64(a[3]), std::nullopt);
  EXPECT_EQ(cs::json::as_u64(a[4]), UINT64_MAX);
  EXPECT_EQ(cs::json::as_u64(a[5]), std::nullopt);
  // 2^63 must come back empty, not wrapped to a negative number.
  EXPECT_EQ(cs::json::as_i64(a[6]), std::nullopt);
}
