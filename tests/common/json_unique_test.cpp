#include "common/json_unique.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ombrel_config_common::parse_json_unique_keys;

TEST(JsonUniqueKeys, AKeyNamedTwiceInOneObjectDoesNotRead) {
  struct Case {
    const char* text;
    const char* error;  // none: reads, as the tree reader reads it
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":1})", "duplicate field `a`"},
      {R"({"a":1,"b":{"c":1},"a":2})", "duplicate field `a`"},
      {R"({"x":[{"k":1,"k":2}]})", "duplicate field `k`"},
      {R"({"x":{"y":{"k":1,"k":2}}})", "duplicate field `k`"},
      // One name in different objects, and the key of a closed inner object
      // again in the outer one, is no repeat.
      {R"({"k":{"k":{"k":1}}})", nullptr},
      {R"({"o":{"k":1},"k":2})", nullptr},
      {R"([{"k":1},{"k":2}])", nullptr},
      {R"("text")", nullptr},
      {R"({"a":1,"a":1)", "duplicate field `a`"},  // the repeat is met before the end
  };
  for (const auto& c : cases) {
    const auto got = parse_json_unique_keys(c.text);
    if (c.error) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, nlohmann::json::parse(c.text)) << c.text;
    }
  }
}

TEST(JsonUniqueKeys, TextThatIsNoJsonGivesTheReadersMessage) {
  for (const char* text : {"", "{", R"({"a":})", "[1,]", "{} {}"}) {
    const auto got = parse_json_unique_keys(text);
    ASSERT_FALSE(got) << text;
    std::string reader;
    try {
      const auto ignored = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      reader = e.what();
    }
    EXPECT_EQ(got.error(), reader) << text;
    EXPECT_NE(reader, "") << text;
  }
}

}  // namespace
