// Typed reading through the field tables, on each of the three paths: JSON
// text, a parsed nlohmann tree, and buffered content. Each row gives the
// outcome per path; an empty cell means "the text path's message without its
// place" (tree) or "the same as the tree" (buffered).
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/json_fields.hpp"

using namespace ombrel_proto::json;
using ombrel_config_common::Uuid;

namespace {

// Runs the same JSON through three sources and compares the values read or the exact error
// messages. A test supplies rows and a small reader that turns its result into text; check_rows
// passes each row to outcome once per path. The text path also knows line and column, so its
// message serves as the base from which the other expectations are derived. Records, enumerations,
// tagged enumerations and common values are covered this way, and a few direct checks follow for
// what rows cannot express.
struct Row {
  std::string text;
  std::string on_text;
  std::string on_tree = {};
  std::string on_buffered = {};
};

std::string without_place(const std::string& s) {
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

// Success and failure both end up as one string, so a row needs just one expected text per path.
// read has to accept the base Source, since each path passes a different kind.
template <class Read>
std::string outcome(Path path, const std::string& text, Read&& read) {
  auto show = [](const auto& r) { return r ? *r : r.error().to_string(); };
  switch (path) {
    case Path::Text: {
      TextSource src(text);
      auto r = read(src);
      // The check for leftover text runs only after a good read, so the reader's own error is the
      // one reported. Without finish, "[1] 2" would pass as a complete value.
      if (r) {
        if (auto f = src.finish(); !f) return f.error().to_string();
      }
      return show(r);
    }
    case Path::Tree: {
      // This parser throws on malformed JSON, so a row used here must be valid JSON even if its
      // shape is wrong.
      auto tree = nlohmann::json::parse(text);
      TreeSource src(tree);
      return show(read(src));
    }
    case Path::Buffered: {
      Content c;
      // An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
      // and the read still goes on.
      EXPECT_TRUE(parse_content(text, c)) << text;
      ContentSource src(c);
      return show(read(src));
    }
  }
  return {};
}

// An empty cell is taken as "derive it", so a row cannot state that the tree or buffered path
// should give an empty text.
template <class Read>
void check_rows(const std::vector<Row>& rows, Read read) {
  for (const auto& row : rows) {
    const std::string tree = row.on_tree.empty() ? without_place(row.on_text) : row.on_tree;
    // Falls back to the tree text worked out above, not to on_text, so an override for the tree
    // also applies to the buffered path unless that has its own.
    const std::string buffered = row.on_buffered.empty() ? tree : row.on_buffered;
    // EXPECT rather than ASSERT lets the remaining paths and rows run after a mismatch, with the
    // path and input named in the message.
    EXPECT_EQ(outcome(Path::Text, row.text, read), row.on_text) << "text path: " << row.text;
    EXPECT_EQ(outcome(Path::Tree, row.text, read), tree) << "tree path: " << row.text;
    EXPECT_EQ(outcome(Path::Buffered, row.text, read), buffered) << "buffered path: " << row.text;
  }
}

// A record that uses every presence.
struct Sample {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  // A starting value that is not zero makes it visible when a missing level left the member
  // untouched.
  std::uint8_t level = 7;
  std::optional<std::uint16_t> tail;
};
// The order matters: a record written as an array is matched to these entries by position. The
// second name of an entry is accepted on input, but errors use the first, so "name" with "title"
// is reported as a duplicate of `name`.
constexpr FieldDesc kSampleFields[] = {
    field<&Sample::id>("id"),
    field<&Sample::name>("name", Presence::Required, "title"),
    field<&Sample::note>("note"),
    field<&Sample::level>("level", Presence::Defaulted),
    field<&Sample::tail>("tail", Presence::OptionalTail),
};
// The 5 in "struct Sample with 5 elements" is the number of entries in the table.
constexpr RecordShape kSample{"struct", "Sample", kSampleFields};

// Prints "-" for an unset optional, so null and a missing key look the same here, which is what
// the rows expect of note and tail.
Result<std::string> read_sample(Source& src) {
  Sample s;
  if (auto r = read_record(src, kSample, s); !r) return std::unexpected(r.error());
  return fmt::format("id={} name={} note={} level={} tail={}", s.id, s.name, s.note.value_or("-"),
                     s.level, s.tail ? std::to_string(*s.tail) : "-");
}

}  // namespace

TEST(JsonFields, RecordPresenceAndForms) {
  // As arrays, [1,"a",null] is complete because level and tail may be missing at the end, but
  // [1,"a"] fails: note may be absent from an object, yet needs its place in an array. In
  // [1,"a",null,3,4,5] the text path stops at the sixth element, column 17, while the other two
  // report the full length of 6. Unknown keys are skipped along with their nested values.
  check_rows(
      {
          {R"({"id":1,"name":"a"})", "id=1 name=a note=- level=7 tail=-"},
          {R"({"name":"a","x":[1,{"y":[2]}],"id":1,"note":null,"tail":null})",
           "id=1 name=a note=- level=7 tail=-"},
          {R"({"id":1,"title":"t","note":"n","level":2,"tail":3})", "id=1 name=t note=n level=2 tail=3"},
          {R"({"id":1})", "missing field `name` at line 1 column 8"},
          {R"({"id":1,"name":"a","title":"b"})", "duplicate field `name` at line 1 column 26"},
          // A parsed tree has already kept the last of a repeated key.
          {R"({"id":1,"id":2,"name":"a"})", "duplicate field `id` at line 1 column 12",
           "id=2 name=a note=- level=7 tail=-", "duplicate field `id`"},
          {R"({"id":-1,"name":"a"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
          {R"({"id":1.0,"name":"a"})", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
          {R"({"id":1e20,"name":"a"})", "invalid type: floating point `1e20`, expected u64 at line 1 column 10"},
          {R"({"id":1,"name":null})", "invalid type: null, expected a string at line 1 column 19"},
          {R"({"id":1,"name":"a","level":null})", "invalid type: null, expected u8 at line 1 column 31"},
          {R"({"id":1,"name":"a","level":300})",
           "invalid value: integer `300`, expected u8 at line 1 column 30"},
          {R"([1,"a",null])", "id=1 name=a note=- level=7 tail=-"},
          {R"([1,"a",null,4,5])", "id=1 name=a note=- level=4 tail=5"},
          {R"([1,"a"])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 7"},
          {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
          {R"([1,"a",null,3,4,5])", "trailing characters at line 1 column 17",
           "invalid length 6, expected fewer elements in array",
           "invalid length 6, expected 5 elements in sequence"},
          {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
          {R"(true)", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      },
      read_sample);
}

TEST(JsonFields, UnitEnumerations) {
  // The position in this list is the result, so "rw" gives 0 and "ro" gives 1; reordering the
  // names changes the numbers.
  static constexpr std::string_view kNames[] = {"rw", "ro"};
  static constexpr EnumShape kAccess{"ViewAccess", kNames};
  // A name may also come as an object with one key and null as its value. For {"ro":{}} the
  // buffered path alone accepts the empty map as nothing. Names are matched by case, so "RW" is
  // unknown.
  check_rows(
      {
          {R"("rw")", "0"},
          {R"({"ro":null})", "1"},
          {R"({"ro":{}})", "invalid type: map, expected unit at line 1 column 6",
           "invalid type: map, expected unit", "1"},
          {R"({"ro":1})", "invalid type: integer `1`, expected unit at line 1 column 7"},
          {R"("RW")", "unknown variant `RW`, expected `rw` or `ro` at line 1 column 4"},
          {R"({})", "expected value at line 1 column 2",
           "invalid value: map, expected map with a single key"},
          {R"({"rw":null,"ro":null})", "expected value at line 1 column 10",
           "invalid value: map, expected map with a single key"},
          {R"(0)", "expected value at line 1 column 1",
           "invalid type: integer `0`, expected string or map"},
          {R"(null)", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      },
      [](Source& src) -> Result<std::string> {
        auto v = read_unit_enum(src, kAccess);
        if (!v) return std::unexpected(v.error());
        return std::to_string(*v);
      });
  // Five or more names read "one of".
  static constexpr std::string_view kModes[] = {"resume", "anyway", "fork", "dismiss"};
  // These four names are listed after "one of", while the two-name shapes in this file are joined
  // with "or".
  EXPECT_EQ(match_variant({"RestoreMode", kModes}, "x").error().message,
            "unknown variant `x`, expected one of `resume`, `anyway`, `fork`, `dismiss`");
}

TEST(JsonFields, TaggedEnumerations) {
  static constexpr std::string_view kNames[] = {"a", "b"};
  // The alias leads to index 1, the same as "b". It is not listed in the unknown-variant message,
  // which names only `a` and `b`.
  static constexpr std::pair<std::string_view, std::size_t> kAliases[] = {{"alias_b", 1}};
  static constexpr TaggedShape kShape{"op", "Req", kNames, kAliases};
  // The tag may stand anywhere in an object, so {"x":[1],"op":"b","y":2} gives 1 and the rest
  // {"x":[1],"y":2}. In an array it must be the first element. A repeated tag is an error on the
  // text and buffered paths, but the parsed tree has already dropped one and reads on.
  check_rows(
      {
          {R"({"x":[1],"op":"b","y":2})", "1 {\"x\":[1],\"y\":2}"},
          {R"(["a",1,"z"])", "0 [1,\"z\"]"},
          {R"(["a"])", "0 []"},
          {R"({"op":"alias_b"})", "1 {}"},
          {R"({"op":"a","op":"a"})", "duplicate field `op` at line 1 column 14", "0 {}",
           "duplicate field `op`"},
          {R"({"x":1})", "missing field `op` at line 1 column 7"},
          {R"([])", "missing field `op` at line 1 column 2"},
          {R"({"op":"c"})", "unknown variant `c`, expected `a` or `b` at line 1 column 9"},
          {R"({"op":"A"})", "unknown variant `A`, expected `a` or `b` at line 1 column 9"},
          {R"({"op":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 7", "",
           "invalid value: integer `5`, expected variant index 0 <= i < 2"},
          {R"(5)", "invalid type: integer `5`, expected internally tagged enum Req at line 1 column 1"},
          {R"("a")", "invalid type: string \"a\", expected internally tagged enum Req at line 1 column 3"},
      },
      [](Source& src) -> Result<std::string> {
        // Receives what is left once the tag is taken out, so a variant's own reader never sees
        // the tag as an unknown field.
        Content rest;
        auto v = read_tagged(src, kShape, rest);
        if (!v) return std::unexpected(v.error());
        return fmt::format("{} {}", *v, rest.to_tree().dump());
      });

  // Only the buffered path takes a variant by its position.
  Content outer;
  ASSERT_TRUE(parse_content(R"({"inner":{"op":1},"bad":{"op":2}})", outer));
  // The number is a position in the flattened content: 0 is the outer map, 1 the key "inner", 2
  // its map, 3 and 4 the tag and its value, 5 the key "bad" and 6 its map. Changing the text above
  // shifts these.
  ContentSource inner(outer, 2);
  Content rest;
  EXPECT_EQ(read_tagged(inner, kShape, rest).value(), 1u);
  ContentSource bad(outer, 6);
  // With two names, the valid positions are 0 and 1, so 2 is the first one refused.
  EXPECT_EQ(read_tagged(bad, kShape, rest).error().message,
            "invalid value: integer `2`, expected variant index 0 <= i < 2");

  // A variant without fields takes no elements after its tag.
  Content unit;
  ASSERT_TRUE(parse_content("[1]", unit));
  ContentSource unit_src(unit);
  // The tag is already gone from this input, so the single 1 is a surplus element and counts as
  // length 1.
  EXPECT_EQ(read_unit_variant(unit_src).error().message, "invalid length 1, expected 0 elements in sequence");
}

TEST(JsonFields, CommonValueReaders) {
  // Printing the id again shows that each accepted spelling leads to the same value, not just that
  // it was accepted.
  auto uuid_reader = [](Source& src) -> Result<std::string> {
    Uuid id;
    if (auto s = read_value(src, id); !s) return std::unexpected(s.error());
    return id.to_string();
  };
  const std::string canonical = "6f1c2d3e-0000-4000-8000-00000000000a";
  // Upper case, no dashes, braces and the urn prefix all come back in the canonical form. In the
  // errors, groups are counted from 0, so "group 4" is the last of five, while the bad `g` "at 8"
  // is counted from 1. The column is that of the closing quote: 36 characters and two quotes make
  // 38.
  check_rows(
      {
          {R"("6f1c2d3e-0000-4000-8000-00000000000a")", canonical},
          {R"("6F1C2D3E-0000-4000-8000-00000000000A")", canonical},
          {R"("6f1c2d3e00004000800000000000000a")", canonical},
          {R"("{6f1c2d3e-0000-4000-8000-00000000000a}")", canonical},
          {R"("urn:uuid:6f1c2d3e-0000-4000-8000-00000000000a")", canonical},
          {R"("abc")",
           "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 "
           "column 5"},
          {R"("6f1c2d3e-0000-4000-8000-00000000000a0")",
           "UUID parsing failed: invalid group length in group 4: expected 12, found 13 at line 1 column "
           "39"},
          {R"("6f1c2d3e-0000-4000-8000")",
           "UUID parsing failed: invalid group count: expected 5, found 4 at line 1 column 25"},
          {R"("6f1c2d3g-0000-4000-8000-00000000000a")",
           "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed "
           "by [0-9a-fA-F-], found `g` at 8 at line 1 column 38"},
          {R"(5)", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 1"},
          {R"(null)", "invalid type: null, expected a formatted UUID string at line 1 column 4"},
      },
      uuid_reader);

  // A pair is an array of exactly two. The text path points at the start of the surplus third
  // element, column 10, without reading further. A map is refused before anything is consumed,
  // hence column 0.
  check_rows(
      {
          {R"(["a","b"])", "a=b"},
          {R"(["a"])", "invalid length 1, expected a tuple of size 2 at line 1 column 5"},
          {R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"},
          {R"(["a","b","c"])", "trailing characters at line 1 column 10",
           "invalid length 3, expected fewer elements in array",
           "invalid length 3, expected 2 elements in sequence"},
          {R"({"a":"b"})", "invalid type: map, expected a tuple of size 2 at line 1 column 0"},
      },
      [](Source& src) -> Result<std::string> {
        std::pair<std::string, std::string> p;
        if (auto s = read_value(src, p); !s) return std::unexpected(s.error());
        return p.first + "=" + p.second;
      });

  // 65535 is the largest value that fits and 65536 the first refused. Out-of-range integers are an
  // invalid value, whereas 80.5 and "80" are an invalid type: nothing is rounded or converted.
  check_rows(
      {
          {R"([0,65535])", "0,65535"},
          {R"([65536])", "invalid value: integer `65536`, expected u16 at line 1 column 6"},
          {R"([-1])", "invalid value: integer `-1`, expected u16 at line 1 column 3"},
          {R"([80.5])", "invalid type: floating point `80.5`, expected u16 at line 1 column 5"},
          {R"(["80"])", "invalid type: string \"80\", expected u16 at line 1 column 5"},
          {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      },
      [](Source& src) -> Result<std::string> {
        std::vector<std::uint16_t> v;
        if (auto s = read_value(src, v); !s) return std::unexpected(s.error());
        std::string out;
        // The comma goes in front of each number except the first, so an empty list would give an
        // empty text.
        for (auto x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
        return out;
      });
}

TEST(JsonFields, FoundValuesDescribed) {
  EXPECT_EQ(Unexpected::of_string("a\"b\\\n\x01").describe(), R"(string "a\"b\\\n\u{1}")");
  EXPECT_EQ(Unexpected::of_float(0.001).describe(), "floating point `0.001`");
  EXPECT_EQ(Unexpected::of_float(1.5e-7).describe(), "floating point `1.5e-7`");
  // A whole number keeps ".0", so it cannot be mistaken for an integer in the message. Negative
  // zero below keeps its sign, and very small or large values switch to an exponent.
  EXPECT_EQ(Unexpected::of_float(123456.0).describe(), "floating point `123456.0`");
  EXPECT_EQ(Unexpected::of_float(-0.0).describe(), "floating point `-0.0`");
  EXPECT_EQ(Unexpected::of_float(1.8446744073709552e19).describe(), "floating point `1.8446744073709552e19`");
  // A count of 1 takes the singular "element"; the record messages above, with 5, take the plural.
  EXPECT_EQ(with_elements("struct variant Request::List", 1), "struct variant Request::List with 1 element");
}

TEST(JsonFields, WholeTextsAndTrees) {
  // Spaces around the value and between elements are fine. Anything else after the value is an
  // error, placed in the next check at column 5, where the stray 2 stands.
  EXPECT_EQ(from_text<std::vector<std::uint16_t>>(" [1, 2] ").value(), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(from_text<std::vector<std::uint16_t>>("[1] 2").error().to_string(),
            "trailing characters at line 1 column 5");
  auto tree = nlohmann::json::parse(R"({"b":"2","a":"1"})");
  // For a value that is not null, the optional reads as its inner type, so the message asks for a
  // string and does not mention null.
  auto text = from_tree<std::optional<std::string>>(tree);
  EXPECT_EQ(text.error().message, "invalid type: map, expected a string");
}
