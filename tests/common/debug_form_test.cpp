// The one-line debug forms of log lines: the pieces (texts, floats, optional
// values, lists, JSON values) and log fields that show them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/debug_form.hpp"
#include "common/log_capture.hpp"

namespace ombrel_config_common::debug {
namespace {

TEST(DebugForm, Texts) {
  struct Case {
    std::string in, out;
  };
  // The length 4 keeps the zero byte, at which a plain literal would end. The zero width space
  // case is split into two literals because a hex escape takes in all hex digits that follow, and
  // b is one.
  const Case cases[] = {
      {"", R"("")"},
      {"plain /w", R"("plain /w")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f\xc2\x85", R"("\u{7f}\u{85}")"},
      {"é ✓ 😀 日本", R"("é ✓ 😀 日本")"},
      {"a\xe2\x80\x8b"
       "b",
       R"("a\u{200b}b")"},                                    // zero width space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},  // line and paragraph separators
      {"e\xcc\x81", R"("e\u{301}")"},                         // a combining accent
      {"\xef\xbb\xbf", R"("\u{feff}")"},
      {"\xee\x80\x80", R"("\u{e000}")"},  // private use
      {"\xef\xbf\xbe", R"("\u{fffe}")"},  // a noncharacter
      {"x\xff"
       "y",
       "\"x\xEF\xBF\xBDy\""},
  };
  for (const auto& c : cases) {
    std::string out;
    text(out, c.in);
    EXPECT_EQ(out, c.out);
    // A raw line break in a value would split one log line in two.
    EXPECT_EQ(out.find('\n'), std::string::npos);
  }
}

TEST(DebugForm, Floats) {
  struct Case {
    double v;
    std::string out;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {12345678.9, "12345678.9"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {2.5e16, "2.5e16"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-5"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Comparing texts, not doubles, tells -0.0 from 0.0 and lets NaN match, which == on the values
  // could not do.
  for (const auto& c : cases) EXPECT_EQ(to_debug(c.v), c.out) << c.out;
}

TEST(DebugForm, OptionalsListsNumbersAndJson) {
  EXPECT_EQ(to_debug(std::optional<std::string>()), "None");
  EXPECT_EQ(to_debug(std::optional<std::string>("x")), R"(Some("x"))");
  // A list that is present but empty must stay apart from an absent one, which shows as None.
  EXPECT_EQ(to_debug(std::optional<std::vector<int>>(std::vector<int>{})), "Some([])");
  EXPECT_EQ(to_debug(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(to_debug(std::int64_t{-5}), "-5");
  // An eight-bit integer is a character type to C++ streams and must still show as a number.
  EXPECT_EQ(to_debug(std::uint8_t{200}), "200");
  EXPECT_EQ(to_debug(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(to_debug(true), "true");
  // The parser's object type keeps its keys sorted, so "n" comes before "op" in the form although
  // the text names "op" first.
  const auto v = nlohmann::json::parse(R"({"op":"send","n":[1,-2,1.5,1e20,"x\n",null,true,{},[]]})");
  EXPECT_EQ(to_debug(v),
            R"(Object {"n": Array [Number(1), Number(-2), Number(1.5), Number(1e20), String("x\n"), Null, )"
            R"(Bool(true), Object {}, Array []], "op": String("send")})");
  EXPECT_EQ(to_debug(nlohmann::json()), "Null");
  // The id is read from 32 upper-case digits without dashes and shown in lower case with them.
  EXPECT_EQ(to_debug(SessionIdOf{*ombrel_config_common::Uuid::parse("0190A7A41B2C7D3E8F405A6B7C8D9E0F")}),
            "SessionId(0190a7a4-1b2c-7d3e-8f40-5a6b7c8d9e0f)");
  EXPECT_EQ(to_debug(UploadIdOf{}), "UploadId(00000000-0000-0000-0000-000000000000)");
}

// A record of the shape of a plugin link's hello, built from the pieces: the
// form a log line shows, with the credential never spelled out.
struct Credential {
  std::string value;
};
struct Hello {
  std::string kind;
  std::string session_id;
  std::optional<std::string> name;
  std::optional<Credential> credential;
  std::string cwd;
  std::string version;
  std::vector<std::string> caps;
};

}  // namespace

// The unnamed namespace is closed before this point because a specialization must stand in a
// namespace that encloses its primary template.
template <>
struct Debug<Credential> {
  // The argument has no name, so the value cannot slip into the form. Whether a credential is
  // there at all still shows, through the optional around it.
  static void write(std::string& out, const Credential&) { out += "Credential(…)"; }
};
template <>
struct Debug<Hello> {
  static void write(std::string& out, const Hello& h) {
    // The outer parentheses wrap a record of the same name, which gives Hello(Hello { ... }).
    out += "Hello(";
    Record(out, "Hello")
        .field("kind", Raw{h.kind})
        .field("session_id", h.session_id)
        .field("name", h.name)
        .field("credential", h.credential)
        .field("cwd", h.cwd)
        .field("version", h.version)
        .field("caps", h.caps)
        .finish();
    out += ')';
  }
  // Carries a name that is shown without quotes: kind comes out as Claude, while the plain string
  // session_id comes out as "s".
  struct Raw {
    std::string name;
  };
};
template <>
struct Debug<Debug<Hello>::Raw> {
  static void write(std::string& out, const Debug<Hello>::Raw& r) { out += r.name; }
};

namespace {

TEST(DebugForm, RecordsWrappersAndCredentials) {
  Hello h{"Claude", "s", std::nullopt, Credential{"secret-value"}, "/w", "1", {}};
  const std::string form = to_debug(h);
  EXPECT_EQ(form, R"(Hello(Hello { kind: Claude, session_id: "s", name: None, credential: Some(Credential(…)), )"
                  R"(cwd: "/w", version: "1", caps: [] }))");
  EXPECT_EQ(form.find("secret"), std::string::npos);
  h.credential.reset();
  EXPECT_NE(to_debug(h).find("credential: None"), std::string::npos);
}

TEST(DebugForm, LogFieldsShowTheForm) {
  ombrel_test::LogCapture log("info");
  namespace logging = ombrel_config_common::logging;
  // A shown value goes into the line as its bare form, without the quotes that a text field gets.
  logging::event(logging::Level::info, "ombrel_runner::auto_restart", "the announced restart is off",
                 {{"session", shown(SessionIdOf{})}, {"hold", shown(std::optional<int>(7))}});
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{" INFO ombrel_runner::auto_restart: the announced restart is off "
                                     "session=SessionId(00000000-0000-0000-0000-000000000000) hold=Some(7)"});
}

}  // namespace
}  // namespace ombrel_config_common::debug
