// The text reader against the public JSON parsing suite, its exact syntax
// error texts, and a seeded mutation corpus compared with nlohmann's parser.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/json_content.hpp"
#include "proto/json_reader.hpp"

namespace fs = std::filesystem;
using namespace ombrel_proto::json;

namespace {

// Binary mode matters here: the suite holds invalid UTF-8 and odd line ends, and the columns under
// test count raw bytes, so no newline translation may take place. A path that can't be opened
// gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "ok" or the error with its place.
std::string parse_outcome(std::string_view text) {
  // The built content is thrown away; callers compare just the status text, so one string equality
  // covers both acceptance and the exact message with its position.
  Content c;
  auto s = parse_content(text, c);
  return s ? "ok" : s.error().to_string();
}

// Runs the path that checks a value without building it. skip() takes one value and finish() then
// has to object to whatever follows it, as in `[]a`. finish() runs only after a successful skip,
// so the first error is the one returned.
std::string skip_outcome(std::string_view text) {
  TextSource src(text);
  auto s = src.skip();
  if (s) s = src.finish();
  return s ? "ok" : s.error().to_string();
}

bool is_reader_fault(const std::string& error) {
  for (std::string_view code : {kNumberOutOfRange, kLoneSurrogate, kUnexpectedEndOfHexEscape})
    if (error.starts_with(code)) return true;
  return false;
}

// OMBREL_TESTDATA_DIR must come from the build as something a path can be made from. Both tests
// that walk the suite use this directory, and iterating it throws if it does not exist.
fs::path suite_dir() { return fs::path(OMBREL_TESTDATA_DIR) / "json-test-suite" / "test_parsing"; }

}  // namespace

// The file name carries the verdict: y_ must parse, n_ must be refused, and files with another
// prefix may go either way. For that last group the agreement between parsing and skipping is
// still checked.
TEST(JsonReader, ParsingSuite) {
  int accepted = 0, refused = 0;
  for (const auto& entry : fs::directory_iterator(suite_dir())) {
    const auto name = entry.path().filename().string();
    const auto text = read_file(entry.path());
    const auto parsed = parse_outcome(text);
    // Skipping checks the same grammar as building; only the reader's own
    // faults (a double out of range, an unpaired surrogate) wait for a
    // reader and do not stop a skip.
    const auto skipped = skip_outcome(text);
    // Where the text parses, or is named as malformed, both paths must give the same verdict. In
    // the remaining files a parse may fail while the skip passes, but then the parse error has to
    // be a reader fault. An out-of-range double, for instance, gives "number out of range" from
    // the parse and "ok" from the skip.
    if (parsed == "ok" || name.starts_with("n_")) {
      EXPECT_EQ(parsed == "ok", skipped == "ok") << name;
    } else if (skipped == "ok") {
      EXPECT_TRUE(is_reader_fault(parsed)) << name << ": " << parsed;
    }
    if (name.starts_with("y_")) {
      EXPECT_EQ(parsed, "ok") << name;
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_NE(parsed, "ok") << name;
      ++refused;
    }
  }
  // Exact totals keep the test from passing on an empty or incomplete directory, where the loop
  // would have little or nothing to check. They must change together with the suite's y_ and n_
  // files.
  EXPECT_EQ(accepted, 95);
  EXPECT_EQ(refused, 188);
}

// Pins both wording and position, since the whole string is compared. The wording depends on what
// was still open when the text ended: `[1` lacks the rest of a list, while `[1,` has promised
// another element and so lacks a value.
TEST(JsonReader, SyntaxErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[ ", "EOF while parsing a list at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[]a", "trailing characters at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{ ", "EOF while parsing an object at line 1 column 2"},
      {"{1", "key must be a string at line 1 column 2"},
      {"{ \"a\"", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{}a", "trailing characters at line 1 column 3"},
      {"+", "expected value at line 1 column 1"},
      {".0", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"00", "invalid number at line 1 column 2"},
      {"0x80", "trailing characters at line 1 column 2"},
      {"0.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1.e1", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1a", "trailing characters at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"", "EOF while parsing a string at line 1 column 1"},
      {"\"lol", "EOF while parsing a string at line 1 column 4"},
      {"\"lol\"a", "trailing characters at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD83C\\uFFFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD83Cx\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\x1F\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), c.error) << c.text;
}

// The kind follows from the spelling and the range. Plain integers are Unsigned up to
// 18446744073709551615, negative ones Signed down to -9223372036854775808, and one step beyond
// either limit gives Float. A fraction or exponent also gives Float, even for a whole value such
// as 1e2. Too small an exponent rounds to zero and is no error, unlike 1e400.
TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    Number::Kind kind;
    double value;
  };
  const Case cases[] = {
      {"0", Number::Kind::Unsigned, 0},
      {"18446744073709551615", Number::Kind::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", Number::Kind::Float, 18446744073709551616.0},
      {"-1", Number::Kind::Signed, -1},
      {"-9223372036854775808", Number::Kind::Signed, -9223372036854775808.0},
      {"-9223372036854775809", Number::Kind::Float, -9223372036854775809.0},
      {"-0", Number::Kind::Float, -0.0},
      {"1.0", Number::Kind::Float, 1.0},
      {"1e2", Number::Kind::Float, 100.0},
      {"1e-400", Number::Kind::Float, 0.0},
      {"123e-10000000", Number::Kind::Float, 0.0},
  };
  for (const auto& c : cases) {
    TextSource src(c.text);
    auto n = src.read_number("a number");
    ASSERT_TRUE(n) << c.text << ": " << n.error().to_string();
    // The kind needs its own check because the value check below goes through double, which can't
    // tell 18446744073709551615 from 18446744073709551616: both become the same double.
    EXPECT_EQ(n->kind, c.kind) << c.text;
    // Take the member that belongs to the kind; the other two do not hold this number.
    double got = n->kind == Number::Kind::Unsigned ? static_cast<double>(n->u)
                 : n->kind == Number::Kind::Signed ? static_cast<double>(n->i)
                                                   : n->f;
    EXPECT_EQ(got, c.value) << c.text;
  }
  TextSource neg_zero("-0");
  // The comparison in the loop can't see the sign, as -0.0 == 0.0 holds. This is also why -0 has
  // to be a Float: an integer zero would lose the sign.
  EXPECT_TRUE(std::signbit(neg_zero.read_number("x")->f));
}

// The surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
// F0 9F 98 80 in UTF-8. The expected text is ten single bytes, two for the accented letter and
// four for the pair, 16 in all, plus a real NUL byte that must count towards the length rather
// than end the string.
TEST(JsonReader, EscapesDecode) {
  Content c;
  ASSERT_TRUE(parse_content(R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00\u0000")", c));
  EXPECT_EQ(c.string_of(c.nodes()[0]), std::string("a\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80", 16) +
                                            std::string(1, '\0'));
}

// A value that no one reads is skipped or buffered whatever number or escape
// it holds; reading it fails as reading it from the text would, same place.
TEST(JsonReader, ReaderFaultsWaitForAReader) {
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5E+99999", "number out of range at line 1 column 11"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"x\\ud800\\n\"", "unexpected end of hex escape at line 1 column 10"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83c\\uffff\"", "lone leading surrogate in hex escape at line 1 column 13"},
  };
  // Each text takes three routes: parse_content refuses it at once, a skip passes it, and buffer()
  // stores it together with its fault so that a later read can report it.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_outcome(c.text), c.fault) << c.text;
    EXPECT_EQ(skip_outcome(c.text), "ok") << c.text;
    Content buffered;
    TextSource src(c.text);
    ASSERT_TRUE(src.buffer(buffered)) << c.text;
    ContentSource read(buffered);
    // The first byte tells which reader suits the value, as the cases are strings or numbers only.
    const auto error = c.text[0] == '"' ? read.read_string("a string").error() : read.read_number("a number").error();
    EXPECT_EQ(error.to_string(), c.fault) << c.text;
    // A read of the wrong type must report the stored fault too, not a type mismatch. It needs its
    // own source because the read above has failed.
    ContentSource other(buffered);
    EXPECT_EQ(other.read_bool("a boolean").error().to_string(), c.fault) << c.text;
  }
  // Within a buffered object: the members beside stay readable; keys too
  // keep their fault.
  const std::string text = R"({"a":[1e400,{"\udc00":"x"}],"b":2})";
  // Positions in this text: the bytes of 1e400 are 7 to 11, and the escape in the inner key ends
  // at byte 20. These are the columns expected below.
  Content c;
  TextSource src(text);
  ASSERT_TRUE(src.buffer(c));
  ContentSource beside(c);
  ASSERT_TRUE(beside.begin_object());
  // Two layers are unwrapped: the outer one tells whether the call failed, the inner one whether
  // there is a key at all.
  EXPECT_EQ(**beside.next_key(), "a");
  // Steps over the whole array under "a", with both faults inside it, and leaves the source at the
  // next member.
  ASSERT_TRUE(beside.skip());
  EXPECT_EQ(**beside.next_key(), "b");
  EXPECT_EQ(beside.read_number("a number")->u, 2u);
  // Walks to the faulty number itself: after next_key() the source stands at the member's value,
  // so the array can be begun directly, and has_element() comes before the element is read.
  ContentSource inside(c);
  ASSERT_TRUE(inside.begin_object());
  ASSERT_TRUE(inside.next_key());
  ASSERT_TRUE(inside.begin_array());
  ASSERT_TRUE(*inside.has_element());
  EXPECT_EQ(inside.read_number("a number").error().to_string(), "number out of range at line 1 column 11");
  ContentSource key(c);  // a failed read ends a source: a fresh one for the key
  ASSERT_TRUE(key.begin_object());
  ASSERT_TRUE(key.next_key());
  ASSERT_TRUE(key.begin_array());
  ASSERT_TRUE(*key.has_element());
  // Skipping the number does not raise its fault, so the walk can go on to the object behind it
  // and meet the fault of the key.
  ASSERT_TRUE(key.skip());
  ASSERT_TRUE(*key.has_element());
  ASSERT_TRUE(key.begin_object());
  EXPECT_EQ(key.next_key().error().to_string(), "lone leading surrogate in hex escape at line 1 column 20");
  // A copy keeps the faults.
  Content copy;
  // Node 0 is the root, so this copies the whole value. The copied fault still gives its column in
  // the original text.
  copy.add_copy(c, 0);
  ContentSource copied(copy);
  ASSERT_TRUE(copied.begin_object());
  ASSERT_TRUE(copied.next_key());
  ASSERT_TRUE(copied.begin_array());
  ASSERT_TRUE(*copied.has_element());
  EXPECT_EQ(copied.read_number("a number").error().to_string(), "number out of range at line 1 column 11");
}

// The limit lies between 127 and 128 open brackets, and the error stands at the bracket that goes
// too far, column 128.
TEST(JsonReader, NestingIsLimitedAndNeverRecursive) {
  const std::string ok(127, '[');
  EXPECT_EQ(parse_outcome(ok + std::string(127, ']')), "ok");
  EXPECT_EQ(parse_outcome(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  // These brackets are never closed, yet the expected error is the depth and not the end of the
  // text: reading has to stop at the limit. A reader that recursed per level could exhaust the
  // stack on such input.
  const std::string deep(100000, '[');
  EXPECT_EQ(parse_outcome(deep), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(skip_outcome(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  // Objects must meet a limit as well; here just the refusal is checked, not its text.
  EXPECT_NE(parse_outcome(objects), "ok");
}

// The nodes lie flat, a container before its contents and each key before its value. For this
// text: 0 object, 1 "b", 2 the number, 3 "a", 4 array, 5 true, 6 null, 7 "b", 8 "x". `count` is
// the number of members or elements, and `end` the index just past everything the node contains,
// so the array ends at 7 and the root at 9.
TEST(JsonReader, ContentKeepsOrderAndRepeatedKeys) {
  Content c;
  ASSERT_TRUE(parse_content(R"({"b":1,"a":[true,null],"b":"x"})", c));
  const auto& n = c.nodes();
  ASSERT_EQ(n[0].type, Content::Type::Object);
  EXPECT_EQ(n[0].count, 3u);
  EXPECT_EQ(c.string_of(n[1]), "b");
  EXPECT_EQ(c.string_of(n[3]), "a");
  EXPECT_EQ(n[4].count, 2u);
  EXPECT_EQ(n[4].end, 7u);
  EXPECT_EQ(c.string_of(n[7]), "b");
  EXPECT_EQ(n[0].end, n.size());
  // The tree form keeps the last of a repeated key.
  EXPECT_EQ(c.to_tree(), nlohmann::json::parse(R"({"a":[true,null],"b":"x"})"));
}

namespace {

// A flat scan is enough to reach objects at any depth, because nested ones have their own entries
// in the node list.
bool has_repeated_keys(const Content& c) {
  const auto& n = c.nodes();
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n[i].type != Content::Type::Object) continue;
    std::vector<std::string_view> keys;
    // A key sits at k and its value at k + 1, so the value's `end` is the next key of the same
    // object; nested keys are jumped over. In the content of the test above k goes 1, 3, 7 and
    // then stops at 9.
    for (std::size_t k = i + 1; k < n[i].end; k = n[k + 1].end) keys.push_back(c.string_of(n[k]));
    std::sort(keys.begin(), keys.end());
    // Sorting has put equal keys side by side, so comparing neighbours finds a repeat anywhere in
    // the object.
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return true;
  }
  return false;
}

}  // namespace

// Every text without repeated keys that one parser accepts the other accepts
// with the same value; both refuse the rest. Texts with a NUL byte (where
// nlohmann stops reading) or a leading byte order mark (which it skips) are
// left out: those are deliberate differences.
TEST(JsonReader, MutationCorpusAgreesWithNlohmann) {
  // Starting from valid texts keeps many mutants close to valid JSON, where two parsers are most
  // likely to differ; random bytes would nearly always be refused at once.
  std::vector<std::string> seeds = {
      R"({"op":"attach","id":7,"session_id":"6f1c2d3e-0000-4000-8000-000000000001","since_seq":null,"label":"web","kind":"browser","access":"rw"})",
      R"(["spawn",1,"claude",null,"me"])",
      R"({"a":[1,-2,3.5e3,true,false,null,"\u00e9\ud83d\ude00"],"b":{"c":"d\n"}})",
      R"([0,-0,1e-7,18446744073709551615,-9223372036854775808,1.5E+300])",
  };
  for (const auto& entry : fs::directory_iterator(suite_dir())) {
    auto name = entry.path().filename().string();
    if (name.starts_with("y_")) seeds.push_back(read_file(entry.path()));
  }
  // Structural characters, digits, the letters of the literals and whitespace, plus single bytes
  // of multi-byte UTF-8 characters and 0xFF, so that edits can also break or complete a sequence.
  const std::string alphabet = "{}[],:\"\\0123456789-+.eEtrufalsn \t\nu\xC3\xA9\xF0\x9F\x98\x80\xFF";
  // The seed is fixed and the draws use plain remainders, as the standard fixes this engine's
  // output but not that of its distributions.
  std::mt19937 rng(20261213);
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size so that an insertion can append. For five bytes it runs
      // from 0 to 5, and at 5 the other three edits do nothing.
      std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0: text.insert(at, 1, ch); break;
        case 1:
          if (at < text.size()) text[at] = ch;
          break;
        case 2:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          // Repeats a run of one to eight bytes in place, which doubles brackets, commas or
          // digits. substr() cuts the run at the end of the text and returns a copy, so the
          // insertion does not read from the string it changes.
          if (at < text.size()) text.insert(at, text.substr(at, 1 + rng() % 8));
      }
    }
    if (text.find('\0') != std::string::npos || text.starts_with("\xEF\xBB\xBF")) continue;
    Content ours;
    const bool we_accept = static_cast<bool>(parse_content(text, ours));
    nlohmann::json theirs;
    bool they_accept = true;
    // Catching the library's base exception counts its range errors as refusals along with its
    // syntax errors, to match parse_content, which refuses 1e400 too.
    try {
      theirs = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
      they_accept = false;
    }
    // The keys can be examined only when our parse succeeded. Rounds left out here or above do not
    // count as compared.
    if (we_accept && has_repeated_keys(ours)) continue;
    ++compared;
    ASSERT_EQ(we_accept, they_accept) << text;
    if (we_accept) {
      ASSERT_EQ(ours.to_tree(), theirs) << text;
    }
  }
  // Guards the test itself: if the exclusions grew to swallow most of the 20000 rounds, agreement
  // on the few left would prove little.
  EXPECT_GT(compared, 15000);
}
