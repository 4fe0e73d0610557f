// Bus calls: the one-shot bus-call line and the call value of a plugin link
// or provider, read into a Req or refused with the exact reading error.
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "connector/answer.hpp"
#include "connector/bus_call.hpp"

using namespace ombrel_connector::bus;

namespace {

// A dash stands for an absent value, so the rows can tell it from an empty string.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }
std::string opt(const std::optional<BusLevel>& v) { return v ? std::string(v->name()) : "-"; }

// One line per call: its op, then its fields in declared order.
std::string show(const Req& req) {
  std::string out(req.op());
  // The branches must be if constexpr, as each reads fields that other types lack. A call without
  // a branch, such as list, prints its op alone, so a new call with fields needs a branch here or
  // the rows cannot see its values.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Req::Send>) {
          out += fmt::format(" to={} text={} re={} level={}", v.to, v.text, opt(v.re), opt(v.level));
        } else if constexpr (std::is_same_v<V, Req::Status> || std::is_same_v<V, Req::Cancel>) {
          out += " msg_id=" + v.msg_id;
        } else if constexpr (std::is_same_v<V, Req::Retention>) {
          out += v.keep.kind == ombrel_proto::Retention::Kind::Permanent ? std::string(" keep=permanent")
                                                                          : fmt::format(" keep={}h", v.keep.hours);
        } else if constexpr (std::is_same_v<V, Req::AskEnd>) {
          out += " why=" + v.why;
        } else if constexpr (std::is_same_v<V, Req::AskSpawn>) {
          out += fmt::format(" session_type={} cwd={} why={}", v.session_type, v.cwd, v.why);
        } else if constexpr (std::is_same_v<V, Req::Rename>) {
          out += " name=" + v.name;
        } else if constexpr (std::is_same_v<V, Req::Lang>) {
          out += " stone=" + v.stone;
        }
      },
      req.value);
  return out;
}

// The column of a place is the reader's; the rows pin the line only.
std::string unpinned(const std::string& s) { return std::regex_replace(s, std::regex("column [0-9]+"), "column N"); }

// A line read as the endpoint serves it: the call, or the failed answer.
std::string line_outcome(std::string_view line) {
  // show() prints neither the version nor the credential, so rows may use another v or cap; here
  // it only matters that both are present and well formed.
  auto call = read_call(line);
  if (call) return show(call->req);
  return unpinned(to_text(Answer{Answer::Failed{not_a_bus_call(call.error())}}));
}

// Takes the bare error and adds the prefix, the position and the JSON around it. Quotes in the
// error are escaped by to_text on both sides, so rows write them plain.
std::string failed_line(std::string_view error) {
  return to_text(Answer{Answer::Failed{fmt::format("not a bus call: {} at line 1 column N", error)}});
}

// A call value read as a plugin link serves it.
std::string value_outcome(std::string_view text) {
  // Parsing to a value first loses the text positions, so these errors carry no line or column.
  // They are also plain text with their own prefix, not a failed answer. Rows must hold valid
  // JSON, or parse throws before read_req runs.
  auto req = read_req(nlohmann::json::parse(text));
  return req ? show(*req) : not_a_bus_request(req.error());
}

struct CallRow {
  std::string text;
  std::string expect;
};

// The order counts: an op given by number is an index into this list, from 0 for list to 9 for
// mcp_up, so 1 means send and 10 is out of range.
const std::string kOps = "one of `list`, `send`, `status`, `cancel`, `retention`, `ask_end`, `ask_spawn`, "
                         "`rename`, `lang`, `mcp_up`";

}  // namespace

// The line's v and cap sit in the same object as the call's fields and may come before or after
// them. White space around the object, such as a closing CRLF, is accepted, but a second value
// after it is an error.
TEST(BusCall, LineReadsTheCallBesideItsOwnKeys) {
  const std::string h = R"({"v":3,"cap":"c0ffee",)";
  // Missing and null differ by field. For level and re both mean absent, while why is empty when
  // missing but refused when null. An unknown level name such as HI reads as norm instead of
  // failing, though a number is refused. When several fields are missing, the error names the
  // first one: a bare send asks for to, not text. 4294967296 is 2^32, one more than a u32 holds.
  const CallRow rows[] = {
      {h + R"("op":"send","to":"mb-abc123"})", failed_line("missing field `text`")},
      {h + R"("op":"send","to":"mb-abc123","text":"hi"})", "send to=mb-abc123 text=hi re=- level=-"},
      {R"({"op":"send","text":"hi","v":3,"to":"mb-abc123","cap":"c","re":"m-1","level":"hi"})",
       "send to=mb-abc123 text=hi re=m-1 level=hi"},
      {h + R"("op":"list","unknown":[1,{"a":null}]})", "list"},
      // A key no field reads is skipped whatever number or escape it holds;
      // a field that is read keeps its checks.
      {R"({"v":3,"cap":"c","op":"list","x":1e400})", "list"},
      {h + R"("op":"list","x":["\ud800",{"\udc00":-1e999}]})", "list"},
      {h + R"("op":"send","to":"a","text":1e400})", failed_line("number out of range")},
      {h + R"("op":"send","to":"a","text":"\ud800"})", failed_line("unexpected end of hex escape")},
      {h + R"("op":"mcp_up"})", "mcp_up"},
      {" \t" + h + R"("op":"list"})" + "\r\n", "list"},
      // The op by position, on this carrier only.
      {h + R"("op":1,"to":"mb-abc123","text":"hi"})", "send to=mb-abc123 text=hi re=- level=-"},
      {h + R"("op":9})", "mcp_up"},
      {h + R"("op":10})", failed_line("invalid value: integer `10`, expected variant index 0 <= i < 10")},
      {h + R"("op":-1})", failed_line("invalid type: integer `-1`, expected variant identifier")},
      {h + R"("op":true})", failed_line("invalid type: boolean `true`, expected variant identifier")},
      {h + R"("to":"mb-abc123"})", failed_line("missing field `op`")},
      {h + R"("op":"list","op":"list"})", failed_line("duplicate field `op`")},
      {h + R"("op":"ping"})", failed_line("unknown variant `ping`, expected " + kOps)},
      {h + R"("op":"LIST"})", failed_line("unknown variant `LIST`, expected " + kOps)},
      // Fields.
      {h + R"("op":"send"})", failed_line("missing field `to`")},
      {h + R"("op":"send","to":"a","to":"b","text":"t"})", failed_line("duplicate field `to`")},
      {h + R"("op":"send","to":"a","text":5})", failed_line("invalid type: integer `5`, expected a string")},
      {h + R"("op":"send","to":"a","text":"t","level":"HI"})", "send to=a text=t re=- level=norm"},
      {h + R"("op":"send","to":"a","text":"t","level":null,"re":null})", "send to=a text=t re=- level=-"},
      {h + R"("op":"send","to":"a","text":"t","level":2})",
       failed_line("invalid type: integer `2`, expected a string")},
      {h + R"("op":"status","msg_id":"m-1"})", "status msg_id=m-1"},
      {h + R"("op":"cancel"})", failed_line("missing field `msg_id`")},
      {h + R"("op":"ask_end"})", "ask_end why="},
      {h + R"("op":"ask_end","why":null})", failed_line("invalid type: null, expected a string")},
      {h + R"("op":"ask_spawn","session_type":"codex","cwd":"/w"})", "ask_spawn session_type=codex cwd=/w why="},
      {h + R"("op":"ask_spawn","cwd":"/w"})", failed_line("missing field `session_type`")},
      {h + R"("op":"rename","name":"x"})", "rename name=x"},
      {h + R"("op":"lang","stone":"bus"})", "lang stone=bus"},
      {h + R"("op":"lang"})", failed_line("missing field `stone`")},
      // The line's own keys.
      {R"({"cap":"c","op":"list"})", failed_line("missing field `v`")},
      {R"({"v":3,"op":"list"})", failed_line("missing field `cap`")},
      {R"({"v":3,"v":3,"cap":"c","op":"list"})", failed_line("duplicate field `v`")},
      {R"({"v":3,"cap":"c","cap":"c","op":"list"})", failed_line("duplicate field `cap`")},
      {R"({"v":"3","cap":"c","op":"list"})", failed_line("invalid type: string \"3\", expected u32")},
      {R"({"v":4294967296,"cap":"c","op":"list"})", failed_line("invalid value: integer `4294967296`, expected u32")},
      {R"({"v":3,"cap":5,"op":"list"})", failed_line("invalid type: integer `5`, expected a string")},
      {R"(["list"])", failed_line("invalid type: sequence, expected struct Call")},
      {R"({"v":3,"cap":"c","op":"list"} {})", failed_line("trailing characters")},
      {R"({"v":3,"cap":"c","op":"list")", failed_line("EOF while parsing an object")},
  };
  for (const auto& row : rows) EXPECT_EQ(line_outcome(row.text), row.expect) << row.text;
}

TEST(BusCall, RetentionForms) {
  // Ends right after the keep key, so each row gives the value and then one more brace that closes
  // the call: in {"hours":720}} the last brace is the call's.
  const std::string h = R"({"v":3,"cap":"c","op":"retention","keep":)";
  // Reading sets no limit on hours but that of u32, so 0 and 721 both pass. Permanent has no
  // content and may be a bare string or a key holding null or {}, but hours needs its number, so
  // the bare string hours is refused. A map must have exactly one key; none and two give the same
  // error.
  const CallRow rows[] = {
      {h + R"({"hours":720}})", "retention keep=720h"},
      {h + R"({"hours":721}})", "retention keep=721h"},
      {h + R"({"hours":0}})", "retention keep=0h"},
      {h + R"("permanent"})", "retention keep=permanent"},
      {h + R"({"permanent":null}})", "retention keep=permanent"},
      {h + R"({"permanent":{}}})", "retention keep=permanent"},
      {h + R"({"hours":4294967296}})", failed_line("invalid value: integer `4294967296`, expected u32")},
      {h + R"({"hours":-1}})", failed_line("invalid value: integer `-1`, expected u32")},
      {h + R"({"hours":"5"}})", failed_line("invalid type: string \"5\", expected u32")},
      {h + R"({"hours":1.5}})", failed_line("invalid type: floating point `1.5`, expected u32")},
      {h + R"("hours"})", failed_line("invalid type: unit variant, expected newtype variant")},
      {h + R"(5})", failed_line("invalid type: integer `5`, expected string or map")},
      {h + R"([]})", failed_line("invalid type: sequence, expected string or map")},
      {h + R"({}})", failed_line("invalid value: map, expected map with a single key")},
      {h + R"({"hours":1,"permanent":null}})", failed_line("invalid value: map, expected map with a single key")},
      {h + R"({"days":1}})", failed_line("unknown variant `days`, expected `hours` or `permanent`")},
      {h + R"("forever"})", failed_line("unknown variant `forever`, expected `hours` or `permanent`")},
      {h + R"({"permanent":5}})", failed_line("invalid type: integer `5`, expected unit")},
      {h + R"({"permanent":[]}})", failed_line("invalid type: sequence, expected unit")},
      {R"({"v":3,"cap":"c","op":"retention"})", failed_line("missing field `keep`")},
  };
  for (const auto& row : rows) EXPECT_EQ(line_outcome(row.text), row.expect) << row.text;
}

// An array gives the op first and then the fields in declared order. Fields at the end may be left
// off if they are optional or have a default, and null holds a place: in
// ["send","mb-abc123","hello",null,"urg"] it skips re to reach level. Unlike the line form, the op
// must be a name here, not a number.
TEST(BusCall, ValueOfAPluginLinkCall) {
  // Lengths in the errors leave out the op: ["send","a","b",null,"hi",5] has six elements but
  // reports length 5. Too few elements name the variant and its field count; too many name only
  // the count.
  const CallRow rows[] = {
      {R"({"op":"list","x":1})", "list"},
      {R"({"x":1,"op":"list"})", "list"},
      {R"(["list"])", "list"},
      {R"(["mcp_up"])", "mcp_up"},
      {R"(["send","mb-abc123","hello"])", "send to=mb-abc123 text=hello re=- level=-"},
      {R"(["send","mb-abc123","hello",null,"urg"])", "send to=mb-abc123 text=hello re=- level=urg"},
      {R"(["ask_end"])", "ask_end why="},
      {R"(["retention",{"hours":5}])", "retention keep=5h"},
      {R"({"op":"ping"})", "not a bus request: unknown variant `ping`, expected " + kOps},
      {R"({"op":1,"to":"mb-abc123","text":"t"})",
       "not a bus request: invalid type: integer `1`, expected variant identifier"},
      {R"({})", "not a bus request: missing field `op`"},
      {R"([])", "not a bus request: missing field `op`"},
      {R"("list")", "not a bus request: invalid type: string \"list\", expected internally tagged enum Req"},
      {R"(5)", "not a bus request: invalid type: integer `5`, expected internally tagged enum Req"},
      {R"(null)", "not a bus request: invalid type: null, expected internally tagged enum Req"},
      {R"(["status"])", "not a bus request: invalid length 0, expected struct variant Req::Status with 1 element"},
      {R"(["send","mb-abc123"])",
       "not a bus request: invalid length 1, expected struct variant Req::Send with 4 elements"},
      {R"(["ask_spawn","codex"])",
       "not a bus request: invalid length 1, expected struct variant Req::AskSpawn with 3 elements"},
      {R"(["list",1])", "not a bus request: invalid length 1, expected 0 elements in sequence"},
      {R"(["mcp_up",null,null])", "not a bus request: invalid length 2, expected 0 elements in sequence"},
      {R"(["status","m-1",1])", "not a bus request: invalid length 2, expected 1 element in sequence"},
      {R"(["send","a","b",null,"hi",5])", "not a bus request: invalid length 5, expected 4 elements in sequence"},
      {R"([1,"a"])", "not a bus request: invalid type: integer `1`, expected variant identifier"},
  };
  for (const auto& row : rows) EXPECT_EQ(value_outcome(row.text), row.expect) << row.text;

  // Read straight from text, a repeated op is seen (a parsed value has already
  // kept only one of them).
  ombrel_proto::json::TextSource src(R"({"op":"list","op":"list"})");
  // The same reader runs on text without a parsed value in between. Its message comes without the
  // prefix, which not_a_bus_request adds for value_outcome.
  auto req = read_req(src);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().message, "duplicate field `op`");
}

TEST(BusCall, EveryOperationNamesItsVariantAndCount) {
  // A short array form names the variant and how many fields it has; an
  // object without its fields names the missing one.
  struct Row {
    const char* op;
    const char* variant;
    // Counts each declared field, the optional ones too: send requires two but reports 4. ask_end
    // has 0 because its only field has a default, so the short form is a valid call with no error
    // to check.
    int count;  // 0: no count text
  };
  const Row rows[] = {
      {"send", "Send", 4},     {"status", "Status", 1}, {"cancel", "Cancel", 1}, {"retention", "Retention", 1},
      {"ask_end", "AskEnd", 0}, {"ask_spawn", "AskSpawn", 3}, {"rename", "Rename", 1}, {"lang", "Lang", 1},
  };
  for (const auto& r : rows) {
    const std::string variant = fmt::format("struct variant Req::{}", r.variant);
    if (r.count > 0) {
      EXPECT_EQ(value_outcome(fmt::format(R"(["{}"])", r.op)),
                fmt::format("not a bus request: invalid length 0, expected {} with {} element{}", variant, r.count,
                            r.count == 1 ? "" : "s"))
          << r.op;
      // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
      // field's name open. The x key shows that an unknown key does not count as a field.
      EXPECT_EQ(value_outcome(fmt::format(R"({{"op":"{}","x":[]}})", r.op)).rfind("not a bus request: missing field", 0),
                0u)
          << r.op;
    }
  }
}

TEST(BusCall, CredentialIsComparedByDigestAndNeverShown) {
  auto call = read_call(R"({"v":3,"cap":"s3cret-value","op":"list"})");
  // The checks below read through the call, which holds no value after an error, so the test has
  // to stop here.
  ASSERT_TRUE(call);
  EXPECT_EQ(call->v, kCallVersion);
  // expose() gives the raw credential and has to be asked for by name; formatting gives only the
  // mask, so a log line that prints the credential does not show it.
  EXPECT_EQ(call->cap.expose(), "s3cret-value");
  EXPECT_EQ(fmt::format("{}", call->cap), "Credential(…)");
}
