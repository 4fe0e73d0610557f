// The control channel's codec: what a control client's message reads as
// (both forms, numeric topics, the strict and the lenient parts), and the
// exact text of the two rows, each re-dumped by Python's json to the same
// bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/codec/control_hello.hpp"
#include "hub/codec/rows.hpp"
#include "hub/stores_support.hpp"

namespace {

using namespace ombrel_hub_engine::codec;

// `n` arrays nested inside one another.
std::string nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(CodecControl, MessagesThatRead) {
  struct Case {
    std::string text;
    ControlHello want;
  };
  const Hello views_runners_views{{Topic::Views, Topic::Runners, Topic::Views}};
  const Case cases[] = {
      {R"({"topics":["runners","views"],"op":"hello"})", Hello{{Topic::Runners, Topic::Views}}},
      {R"({"op":"hello"})", Hello{}},
      {R"({"op":"hello","topics":[2,0,2]})", views_runners_views},
      {R"({"topics":[2,0,2],"op":"hello"})", views_runners_views},
      {R"({"op":"hello","topics":["pending",1]})", Hello{{Topic::Pending, Topic::Pending}}},
      {"{\"op\":\"hello\"} \t\r\n", Hello{}},
      {R"({"op":"put_workspace","base_version":3,"workspace":"{}"})", PutWorkspace{"views", 3, "{}"}},
      {R"({"op":"put_workspace","base_version":18446744073709551615,"workspace":""})",
       PutWorkspace{"views", 18446744073709551615ull, ""}},
      {R"({"op":"put_workspace","base_version":1,"workspace":"","extra":{"deep":[1,2]}})",
       PutWorkspace{"views", 1, ""}},
      {R"({"op":"set_hub_exposure","base_version":0})", SetHubExposure{}},
      {R"({"op":"set_hub_exposure","base_version":0,"advertise":null})", SetHubExposure{}},
      {R"({"op":"set_hub_exposure","hub_id":"h","base_version":2,"allow_remote_runners":false,"advertise":true})",
       SetHubExposure{"h", 2, false, true}},
      // The positional form: the kind, then the members in table order.
      {R"(["hello"])", Hello{}},
      {R"(["hello",["pending"]])", Hello{{Topic::Pending}}},
      {R"(["hello",[2,0,2]])", views_runners_views},
      {R"(["put_workspace","views",4,"text"])", PutWorkspace{"views", 4, "text"}},
      {R"(["put_workspace","ownlist",0,"{\"a\":1}"])", PutWorkspace{"ownlist", 0, "{\"a\":1}"}},
      {R"(["set_hub_exposure",null,7])", SetHubExposure{std::nullopt, 7, std::nullopt, std::nullopt}},
      {R"(["set_hub_exposure",null,0,false,false])", SetHubExposure{std::nullopt, 0, false, false}},
      {R"(["set_hub_exposure","h",1,true])", SetHubExposure{"h", 1, true, std::nullopt}},
      {R"(["set_hub_exposure",null,1,null,null])", SetHubExposure{std::nullopt, 1, std::nullopt, std::nullopt}},
      // 127 levels in all read, the message's own object being the first.
      {R"({"op":"hello","skipped":)" + nested(126) + "}", Hello{}},
  };
  for (const auto& c : cases) {
    auto got = read_control_hello(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(CodecControl, MessagesThatFail) {
  struct Case {
    std::string text;
    std::string why;  // the start of the failure's text
  };
  const Case cases[] = {
      {R"({"op":"hello","topics":null})", "invalid type: null"},
      {R"({"op":"hello","topics":["Runners"]})", "unknown variant `Runners`"},
      {R"({"op":"hello","topics":[3]})", "invalid value: integer `3`"},
      {R"({"op":"hello","topics":[-1]})", "invalid value: integer `-1`"},
      {R"({"op":"hello","topics":[1.0]})", "invalid type: floating point `1.0`"},
      {R"({"op":"hello","topics":["0"]})", "unknown variant `0`"},
      {R"({"op":"hello","topics":[{"runners":null}]})", "invalid type: map"},
      {R"({"op":1})", "invalid type: integer `1`"},
      {R"({"op":null})", "invalid type: null"},
      {R"({"op":"Hello"})", "unknown variant `Hello`"},
      {R"({"op":"hello","op":"hello"})", "duplicate field `op`"},
      {R"({"topics":[]})", "missing field `op`"},
      {R"({"op":"put_workspace","base_version":-1,"workspace":""})", "invalid value: integer `-1`"},
      {R"({"op":"put_workspace","base_version":1.0,"workspace":""})", "invalid type: floating point `1.0`"},
      {R"({"op":"put_workspace","base_version":1e3,"workspace":""})", "invalid type: floating point `1000.0`"},
      {R"({"op":"put_workspace","base_version":18446744073709551616,"workspace":""})", "invalid type"},
      {R"({"op":"put_workspace","base_version":"1","workspace":""})", "invalid type: string"},
      {R"({"op":"put_workspace","name":null,"base_version":1,"workspace":""})", "invalid type: null"},
      {R"({"op":"put_workspace","base_version":1,"workspace":{"a":1}})", "invalid type: map"},
      {R"({"op":"put_workspace","base_version":1,"workspace":["a"]})", "invalid type: sequence"},
      {R"({"op":"put_workspace","base_version":1,"base_version":2,"workspace":""})",
       "duplicate field `base_version`"},
      {R"({"op":"put_workspace","name":"ownlist","workspace":"x"})", "missing field `base_version`"},
      {R"({"op":"put_workspace"})", "missing field `base_version`"},  // both missing: the first named
      {R"({"op":"put_workspace","base_version":1})", "missing field `workspace`"},
      {R"({"op":"set_hub_exposure","base_version":0,"advertise":"true"})", "invalid type: string"},
      {R"({"op":"set_hub_exposure","base_version":0,"hub_id":7})", "invalid type: integer `7`"},
      {R"({"op":"set_hub_exposure"})", "missing field `base_version`"},
      {R"(["put_workspace"])", "invalid length 1"},
      {R"(["put_workspace","views",4])", "invalid length 2"},
      {R"(["put_workspace",null,4,"text"])", "invalid type: null"},
      {R"(["set_hub_exposure",null])", "invalid length 1"},
      {R"(["set_hub_exposure",null,7,true,false,1])", "invalid length 5"},
      {R"(["hello",[],1])", "invalid length 2"},
      {R"(["Hello"])", "unknown variant `Hello`"},
      {R"([0])", "invalid type: integer `0`"},
      {"[]", "missing field `op`"},
      {R"({"op":"hello"}x)", "trailing characters"},
      {R"({"op":"hello"} {})", "trailing characters"},
      {R"("hello")", "invalid type: string"},
      {"7", "invalid type: integer"},
      {"null", "invalid type: null"},
      {"", "EOF while parsing a value"},
      {"\xef\xbb\xbf{\"op\":\"hello\"}", "expected value"},
      {R"({"op":"hello","skipped":)" + nested(127) + "}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto got = read_control_hello(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().message.starts_with(c.why)) << c.text << ": " << got.error().message;
  }
}

struct RowCase {
  std::string text;
  std::string want;
};

std::vector<RowCase> row_cases() {
  std::vector<RowCase> out;
  const auto runner = [&](const RunnerEntry& r, std::string want) {
    std::string text;
    append_row(text, r);
    out.push_back({std::move(text), std::move(want)});
  };
  const auto pending = [&](const PendingEntry& p, std::string want) {
    std::string text;
    append_row(text, p);
    out.push_back({std::move(text), std::move(want)});
  };
  runner({"r1", "r1", "", "dial-in", true, RunnerKind::DialIn, ""},
         R"({"id":"r1","label":"r1","provider_id":"","addr":"dial-in","online":true,"kind":"dial_in","version":""})");
  runner({"", "", "", "", false, RunnerKind::Configured, ""},
         R"({"id":"","label":"","provider_id":"","addr":"","online":false,"kind":"configured","version":""})");
  runner({"r2", "say \"hi\"\nnow", "p\\q", "10.0.0.5:7000", false, RunnerKind::Configured, "1.2.3"},
         R"({"id":"r2","label":"say \"hi\"\nnow","provider_id":"p\\q","addr":"10.0.0.5:7000","online":false,)"
         R"("kind":"configured","version":"1.2.3"})");
  runner({"\x1f\x01\b\t\f\r\x7f", "é ✓ 𝄞", "", "", true, RunnerKind::DialIn, "/"},
         "{\"id\":\"\\u001f\\u0001\\b\\t\\f\\r\x7f\",\"label\":\"é ✓ 𝄞\",\"provider_id\":\"\",\"addr\":\"\","
         "\"online\":true,\"kind\":\"dial_in\",\"version\":\"/\"}");
  pending({"q1", "r1", "127.0.0.1", "box", "linux", "042-917", PendingKind::Runner, std::nullopt},
          R"({"req_id":"q1","id":"r1","peer":"127.0.0.1","hostname":"box","platform":"linux","code":"042-917",)"
          R"("kind":"runner"})");
  pending({"q2", "c1", "::1", "", "", "", PendingKind::Client, 0u},
          R"({"req_id":"q2","id":"c1","peer":"::1","hostname":"","platform":"","code":"","kind":"client",)"
          R"("locked_after":0})");
  pending({"q3", "r\"3\n", "", "", "", "", PendingKind::Runner, 4294967295u},
          R"({"req_id":"q3","id":"r\"3\n","peer":"","hostname":"","platform":"","code":"","kind":"runner",)"
          R"("locked_after":4294967295})");
  return out;
}

TEST(CodecControl, RowTextsAreExact) {
  for (const auto& c : row_cases()) EXPECT_EQ(c.text, c.want);
  // A row goes where the writer stands: here, as elements of an array.
  std::string two;
  ombrel_proto::json::Writer w(two);
  w.begin_array();
  write_row(w, RunnerEntry{});
  write_row(w, PendingEntry{});
  w.end_array();
  EXPECT_EQ(two,
            R"([{"id":"","label":"","provider_id":"","addr":"","online":false,"kind":"configured","version":""},)"
            R"({"req_id":"","id":"","peer":"","hostname":"","platform":"","code":"","kind":"runner"}])");
}

TEST(CodecControl, PythonRedumpsEveryRowToTheSameBytes) {
  REQUIRE_PYTHON_REFERENCE();
  std::vector<std::string> texts;
  for (const auto& c : row_cases()) texts.push_back(c.text);
  EXPECT_EQ(hub_test::python_redump(texts), texts);
}

}  // namespace
