// Plugin-link lines: exact written texts, strict reading with its failure
// texts, the lenient counts, the head reader, and the free values of calls and
// answers checked against Python's sorted compact JSON.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/lines.hpp"
#include "temp_dir.hpp"

using namespace ombrel_connector::wire;

namespace {

// Reads a text and writes it back, so a case can compare one string. A refused text comes back as
// "ERR " and the reason, which makes the comparison fail with that reason shown instead of reading
// a value that is not there. On success the result carries the line feed that to_line puts at the
// end.
std::string round(std::string_view text) {
  auto line = parse(text);
  if (!line) return "ERR " + line.error();
  return to_line(*line);
}

// The failure text alone. A text that is read after all gives "(read)", which matches no expected
// error, so a reader grown too lenient fails the case.
std::string error_of(std::string_view text) {
  auto line = parse(text);
  return line ? std::string("(read)") : line.error();
}

}  // namespace

TEST(Lines, WrittenForms) {
  struct Case {
    std::string in, out;
  };
  // The written form has a fixed field order and fills in defaults, whatever order came in. An op
  // may arrive as a number: 5 is written as "listen" and 13 as "answer". A version in a
  // one-element array, [4], counts as 4. Unknown keys such as "x" are dropped, but everything
  // inside "req" is kept, with its keys sorted at each depth. Of the counts, 999 stays while 1000
  // and -1 become null.
  const Case cases[] = {
      {R"({"v":4,"op":"hello","kind":"claude"})",
       R"({"v":4,"op":"hello","kind":"claude","sessionId":"","cwd":"","version":"","caps":[]})"},
      {R"({"op":"hello","kind":"provider","name":"ci","credential":"ab","caps":["mail"],"v":4})",
       R"({"v":4,"op":"hello","kind":"provider","sessionId":"","name":"ci","credential":"ab","cwd":"","version":"","caps":["mail"]})"},
      {R"({"v":4,"op":"welcome","accepted":false,"reason":"no","retry":false})",
       R"({"v":4,"op":"welcome","accepted":false,"reason":"no","caps":[]})"},
      {R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":["state"],"retry":true})",
       R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":["state"],"retry":true})"},
      {R"({"v":4,"op":"end","reason":"bye"})", R"({"v":4,"op":"end","reason":"bye"})"},
      {R"({"v":4,"op":"state"})",
       R"({"v":4,"op":"state","at":0,"phase":"","contextTokens":null,"contextWindow":null,"contextPercent":null,"model":null,"cacheTtlMs":0,"isCacheTtlKnown":false,"cacheEndsAt":null,"compactAtTokens":null,"compactAtPercent":null,"compactAtSource":null,"rateLimits":null,"bgTasks":null,"agents":null,"forks":null,"turnBy":null,"turnAt":null,"compactionAt":null})"},
      {R"({"v":4,"op":"state","at":5,"phase":"working","contextPercent":12.5,"rateLimits":[{"resetsAt":9,"kind":"5h","percentUsed":1,"x":1}],"bgTasks":999,"agents":1000,"forks":-1,"turnBy":"task"})",
       R"({"v":4,"op":"state","at":5,"phase":"working","contextTokens":null,"contextWindow":null,"contextPercent":12.5,"model":null,"cacheTtlMs":0,"isCacheTtlKnown":false,"cacheEndsAt":null,"compactAtTokens":null,"compactAtPercent":null,"compactAtSource":null,"rateLimits":[{"kind":"5h","percentUsed":1.0,"resetsAt":9}],"bgTasks":999,"agents":null,"forks":null,"turnBy":"task","turnAt":null,"compactionAt":null})"},
      {R"({"v":4,"op":"settings"})", R"({"v":4,"op":"settings","compactAtPercent":null})"},
      {R"({"v":4,"op":5,"url":"u","token":"t"})", R"({"v":4,"op":"listen","url":"u","token":"t"})"},
      {R"({"v":4,"op":"mail","id":"m","text":"a\nb","whole":false,"from":{"kind":"k","id":"i","name":"n","x":0},"at":7})",
       R"({"v":4,"op":"mail","id":"m","text":"a\nb","from":{"id":"i","name":"n","kind":"k"},"at":7})"},
      {R"({"v":4,"op":"mailTaken","id":"m"})", R"({"v":4,"op":"mailTaken","id":"m"})"},
      {R"({"v":4,"op":"mailWithdraw","id":"m"})", R"({"v":4,"op":"mailWithdraw","id":"m"})"},
      {R"({"v":[4],"op":"mailDone","id":"m","ok":true})", R"({"v":4,"op":"mailDone","id":"m","ok":true})"},
      {R"({"v":4,"op":"call","ref":"r","req":{"op":"list","b":[1,{"z":1,"a":null}]}})",
       R"({"v":4,"op":"call","ref":"r","req":{"b":[1,{"a":null,"z":1}],"op":"list"}})"},
      {R"({"v":4,"op":13,"ref":"r","answer":"any","line":"ok"})",
       R"({"v":4,"op":"answer","ref":"r","answer":"any","line":"ok"})"},
  };
  // The expected texts are raw strings without a line end, so the line feed is added here.
  for (const auto& c : cases) EXPECT_EQ(round(c.in), c.out + "\n") << c.in;
}

TEST(Lines, StateReadsBackEqual) {
  State empty;
  // The index picks the State alternative of the line by position, the same index that std::get
  // uses below to take it out again.
  auto back = parse(to_line(Line(std::in_place_index<kState>, empty)));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<kState>(*back), empty);

  // Each field gets a value that differs from an absent one, so a field lost in writing or reading
  // breaks the equality. The quotes in the phase need escaping, and 0.1 has no exact binary form,
  // so its text must lead back to the same double.
  State full;
  full.at = -3;
  full.phase = "compacting \"x\"";
  full.context_tokens = 1;
  full.context_window = 200000;
  full.context_percent = 0.1;
  full.model = "m";
  full.cache_ttl_ms = 300000;
  full.is_cache_ttl_known = true;
  full.cache_ends_at = 9;
  full.compact_at_tokens = 8;
  // 255 must be read back, whereas BadInput expects 300 to be refused for the same field.
  full.compact_at_percent = 255;
  full.compact_at_source = "s";
  full.rate_limits = std::vector<RateLimit>{{"7d", 99.5, -1}};
  // Zero is a count of its own and must not come back as an absent one.
  full.bg_tasks = 0;
  full.agents = 2;
  full.forks = 999;
  full.turn_by_text = "Person";
  full.turn_at = 4;
  full.compaction_at = 5;
  back = parse(to_line(Line(std::in_place_index<kState>, full)));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<kState>(*back), full);
  // "Person" survives the round trip as text, though turn_by() knows no value for it.
  EXPECT_EQ(full.turn_by(), std::nullopt);
}

TEST(Lines, BadInput) {
  struct Case {
    std::string in, error;
  };
  // Columns count from 1. A second "v" is reported at its key's closing quote, column 10, but a
  // second "reason" only at the line's closing brace, column 44. The version is judged before the
  // op: the version 3 line fails on its version, although "list" is no op here either.
  const Case cases[] = {
      {R"({"v":4,"v":4,"op":"end","reason":"x"})", "duplicate field `v` at line 1 column 10"},
      {R"({"v":4,"op":"end","reason":"x","reason":"y"})", "duplicate field `reason` at line 1 column 44"},
      {R"({"v":4.0,"op":"end","reason":"x"})", "not a line of the bus"},
      {R"({"v":"4","op":"end","reason":"x"})", "not a line of the bus"},
      {R"({"v":-4,"op":"end","reason":"x"})", "not a line of the bus"},
      {R"({"v":3,"cap":"c","op":"list"})", "version 3, this side speaks 4"},
      {"", "not a line of the bus"},
      {R"({"v":4})", "missing field `op` at line 1 column 7"},
      {R"({"v":4,"op":"hello"})", "missing field `kind` at line 1 column 20"},
      {R"({"v":4,"op":"state","compactAtPercent":300})", "(place)"},
      {R"({"v":4,"op":"settings","compactAtPercent":300})", "(place)"},
      {R"({"v":4,"op":"mail","id":"m","text":"t","whole":"yes"})", "(place)"},
      {R"({"v":4,"op":"mailDone","id":"m","ok":null})", "(place)"},
  };
  for (const auto& c : cases) {
    const auto got = error_of(c.in);
    // "(place)" stands for any message that names a position; the wording before it is left open.
    if (c.error == "(place)")
      EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << c.in << " → " << got;
    else
      EXPECT_EQ(got, c.error) << c.in;
  }
  // The names must be listed in this order. Counted from 0, it agrees with the numbers accepted as
  // op: `listen` is 5 and `answer` is 13.
  const auto unknown = error_of(R"({"v":4,"op":"shout"})");
  EXPECT_NE(unknown.find("`hello`, `welcome`, `end`, `state`, `settings`, `listen`, `mail`, `mailTaken`, `mailDone`, "
                         "`mailBrief`, `mailWithdraw`, `mailWithdrawn`, `call`, `answer`"),
            std::string::npos)
      << unknown;

  // Counts that are not 0 to 999 are dropped; the line still reads.
  for (const char* v : {"1000", "-1", "2.5", "\"3\"", "null", "1e400"}) {
    // Each text is spliced in as raw JSON, so "3" with its quotes arrives as a string. 1e400 is
    // beyond the range of a double and still must not fail the line.
    auto line = parse(std::string(R"({"v":4,"op":"state","bgTasks":)") + v + "}");
    ASSERT_TRUE(line) << v << ": " << line.error();
    EXPECT_EQ(std::get<kState>(*line).bg_tasks, std::nullopt) << v;
  }
  // Nesting: the reader refuses more than 127 levels, also in a free value.
  std::string deep = R"({"v":4,"op":"call","ref":"r","req":)" + std::string(128, '[') + std::string(128, ']') + "}";
  // The enclosing object is a level too: 128 brackets make 129 levels, and the 100 below make 101.
  EXPECT_FALSE(parse(deep));
  std::string ok = R"({"v":4,"op":"call","ref":"r","req":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(parse(ok));
}

TEST(Lines, Head) {
  struct Case {
    std::string in;
    std::optional<std::uint64_t> v;
  };
  // The head reader only reports the version and does not judge it, so 3 is a good result. It
  // takes the full unsigned 64-bit range and an array of exactly one number. A repeated "v" or
  // text after the object gives none.
  const Case cases[] = {
      {R"({"v":4})", 4},
      {R"({"v":[3],"op":{"x":[1,2]}})", 3},
      {R"( {"op":"x","v":18446744073709551615} )", 18446744073709551615ull},
      {R"({"v":[4,4]})", std::nullopt},
      {R"({"v":[]})", std::nullopt},
      {R"({"v":4.0})", std::nullopt},
      {R"({"v":"4"})", std::nullopt},
      {R"({"v":-4})", std::nullopt},
      {R"({"v":4,"v":4})", std::nullopt},
      {R"({"v":4} x)", std::nullopt},
      {R"([4])", std::nullopt},
      {R"({"v":4,"x":"\ud800"})", 4},  // skipped values need only be well formed
      {"", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_of(c.in), c.v) << c.in;
}

TEST(Lines, FreeValuesMatchPython) {
  // A request and an answer with escapes, non-ASCII text, numbers and nesting.
  const std::string req =
      R"({"z":"é\u0001\t\"\\/","a":[1,-2,0.5,1e300,true,null],"m":{"y":{},"b":[]},"😀":"\u2028"})";
  auto call = parse(R"({"v":4,"op":"call","ref":"r","req":)" + req + "}");
  ASSERT_TRUE(call) << call.error();
  const std::string written = to_line(*call);
  const std::string prefix = R"({"v":4,"op":"call","ref":"r","req":)";
  // Stops here if the head differs, since the cut below relies on the prefix's length.
  ASSERT_EQ(written.substr(0, prefix.size()), prefix);
  // The 2 drops the line's own closing brace and the line feed, leaving just the value of "req".
  const std::string ours = written.substr(prefix.size(), written.size() - prefix.size() - 2);

  ombrel_test::TempDir dir;
  const auto in = dir / "req.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(in) << req;
  // Python's defaults would put spaces after separators and escape non-ASCII text; these options
  // turn both off. sys.stdout.write adds no line feed, so the output can be compared as it is.
  const std::string cmd = "python3 -c \"import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
                          "encoding='utf-8')), sort_keys=True, separators=(',',':'), ensure_ascii=False))\" " +
                          in.string();
  std::string python;
  // If the command cannot be started, the text stays empty and the last comparison fails.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) python.append(buf, n);
    // A Python that failed ends the test here, not as a puzzling difference in the texts.
    ASSERT_EQ(::pclose(p), 0);
  }
  EXPECT_EQ(ours, python);
}
