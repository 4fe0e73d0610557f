// The compact writer's exact texts.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/json_content.hpp"
#include "proto/json_writer.hpp"

using namespace ombrel_proto::json;
using ombrel_config_common::Uuid;

namespace {
// write_string appends to its target, so starting from an empty string gives exactly the quoted
// form.
std::string as_json(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}
}  // namespace

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The text with NUL needs its explicit length of 3, or it would end at the first byte. Literals
  // such as "a\xFF" "b" are split because a hex escape would otherwise take the b as another
  // digit.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      // Invalid UTF-8 becomes U+FFFD, one per maximal invalid subsequence.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82x", "\"\xEF\xBF\xBDx\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(as_json(c.in), c.out);
}

TEST(JsonWriter, CompactRecords) {
  std::string out;
  Writer w(out);
  auto id = Uuid::parse("6F1C2D3E-0000-4000-8000-00000000000A").value();
  // Calls with a name write a member, those without write an element, and key() must be followed
  // by its value. An empty opt_str leaves the member out, while an empty u64_or_null writes null;
  // flag writes its member only when true, whereas boolean also writes false. Infinity has no JSON
  // form and becomes null. The text given to raw goes in as it stands.
  w.begin_object()
      .str("op", "error")
      .u64("id", 18446744073709551615ull)
      .i64("delta", -5)
      .boolean("ok", false)
      .null("none")
      .uuid("session_id", id)
      .opt_str("absent", std::nullopt)
      .opt_u64("seq", 3)
      .u64_or_null("code", std::nullopt)
      .flag("muted", false)
      .flag("bell", true)
      .f64("ratio", 0.5)
      .key("list")
      .begin_array()
      .u64(1)
      .string("two")
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .f64(1e20)
      .f64(1.0 / 0.0)
      .end_array()
      .raw("nested", R"({"a":1})")
      .end_object();
  // The UUID was parsed from capitals and is written in lower case.
  EXPECT_EQ(out,
            R"({"op":"error","id":18446744073709551615,"delta":-5,"ok":false,"none":null,)"
            R"("session_id":"6f1c2d3e-0000-4000-8000-00000000000a","seq":3,"code":null,"bell":true,)"
            R"("ratio":0.5,"list":[1,"two",{},[],1e20,null],"nested":{"a":1}})");
  // What it writes reads back.
  Content c;
  EXPECT_TRUE(parse_content(out, c));
}
