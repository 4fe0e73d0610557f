// The records of the runner settings file: bus gates and rules, session type
// overlays, plugin switches and agent consent, read from the settings text
// and written back (pretty in the file) in their canonical forms.
#include <gtest/gtest.h>

#include "runner/launch/agent_consent.hpp"
#include "runner/launch/bus_rules.hpp"
#include "runner/launch/overlays.hpp"
#include "records_support.hpp"
#include "skip_or_fail.hpp"

namespace ombrel_runner::runner_settings {
namespace {

using records_test::text_message;
using records_test::text_outcome;

// One row of a table. Fields are positional, so a row reads as text in, outcome, text out. An
// outcome other than "ok" must equal the whole message, and the row's written text is then not
// looked at.
struct Case {
  std::string text;
  std::string outcome;  // "ok" or the error's message (without its place)
  std::string written;  // compact text written back ("" to skip)
};

// Runs a table through one reader and one writer. T is named by the caller because it can't be
// deduced from the rows; the two lambdas are deduced. Checks are EXPECT and carry the row's input
// text, so one bad row is named and the rows after it still run.
template <class T, class Reader, class Writer>
void check(const std::vector<Case>& cases, Reader read, Writer write_one) {
  // The value, the output string and the writer are all made anew for each row, so nothing read or
  // written for one row can show up in the next.
  for (const auto& c : cases) {
    T value{};
    EXPECT_EQ(text_message<T>(c.text, read, &value), c.outcome) << c.text;
    // The write-back half needs an expected "ok" and a non-empty written text. It goes by the
    // expected outcome, not the actual one, so a row that wrongly fails to read usually reports a
    // second mismatch here as well; look at the first one.
    if (c.outcome == "ok" && !c.written.empty()) {
      std::string out;
      json::Writer w(out);
      write_one(w, value);
      EXPECT_EQ(out, c.written) << c.text;
    }
  }
}

// The compact gates object expected whenever the input gives no gates. The comparison is on text,
// so the key order here is the order the writer must use, and a changed default or a reordered
// field breaks nearly every "ok" row below.
constexpr std::string_view kDefaultGates =
    R"({"internal":"allow","internal_stone":"ask","outbound":"allow","inbound":"allow","inbound_stone":"deny",)"
    R"("stone_internal":"ask"})";

// Input text of a valid rule with nothing optional in it. The extra text lands right after
// created_ms, inside the closing brace, so it must be empty or begin with a comma: passing
// ,"max_level":"urg" gives ..."created_ms":5,"max_level":"urg"}. Passing a field that is already
// there is how the duplicate row is made.
std::string rule(std::string_view more) {
  return R"({"id":"r-1","from":"*","to":"mb-a","action":"deny","origin":{"kind":"user"},"created_ms":5)" +
         std::string(more) + "}";
}
// Wraps one rule's text, object or array form, in an outer object that gives neither gates nor
// mail, so both come out as their defaults, just as written_rule expects.
std::string rules_with(const std::string& one_rule) { return R"({"rules":[)" + one_rule + "]}"; }
// Expected output for the rule that rule() spells, under default gates and mail. The comma before
// the argument is already in place here, so the argument starts directly with "scope", unlike the
// argument of rule(). The fields after action are left to the caller because they are the ones the
// rows vary.
std::string written_rule(std::string_view scope_and_more) {
  return R"({"gates":)" + std::string(kDefaultGates) +
         R"(,"rules":[{"id":"r-1","from":"*","to":"mb-a","action":"deny",)" + std::string(scope_and_more) +
         R"(}],"mail":true})";
}

// Records may come as objects or as arrays of their fields in order, and unknown object fields
// such as "note" are skipped. Of the gates only stone_internal may be left out: the row with five
// gates is written back with "ask" for it, while four gates fail on inbound_stone, by name in an
// object and as "invalid length 4" in an array. A seventh element is "trailing characters". Null
// doesn't stand for a missing mail or rules; it is a type error.
TEST(SettingsRecords, BusRules) {
  // Both {} and [] must give this text: each of the three fields of the outer record has a default
  // and is still written out in full.
  const std::string defaults = R"({"gates":)" + std::string(kDefaultGates) + R"(,"rules":[],"mail":true})";
  // The tail of a rule whose input gave no scope or max_level: scope is written as its default
  // "no", and an absent max_level is left out. A row with a level appends it here, since max_level
  // is written last. Levels are read leniently, so "HI" comes back as "norm", but a number is
  // refused. Scope and action are strict, so "Hub" and "Allow" are unknown variants.
  const std::string plain = R"("scope":"no","origin":{"kind":"user"},"created_ms":5)";
  // Some rows need working out. {"ask":null} equals "ask", but any other value inside, or a second
  // key, fails. An origin array is counted after its kind, so ["answered"] has length 0. A rule
  // array of four elements reports length 5: the fifth, scope, has a default, so reading stops
  // only at origin. The created_ms row swaps the single digit found by "5}" for
  // 18446744073709551615, the largest u64, and -1 must fail.
  check<BusRules>(
      {
          {"{}", "ok", defaults},
          {"[]", "ok", defaults},
          {R"({"mail":false,"rules":[],"note":{"deep":[1]}})", "ok",
           R"({"gates":)" + std::string(kDefaultGates) + R"(,"rules":[],"mail":false})"},
          {R"([{"internal":"deny","internal_stone":"deny","outbound":"deny","inbound":"deny","inbound_stone":"ask"}])",
           "ok",
           R"({"gates":{"internal":"deny","internal_stone":"deny","outbound":"deny","inbound":"deny",)"
           R"("inbound_stone":"ask","stone_internal":"ask"},"rules":[],"mail":true})"},
          {R"({"gates":{"internal":"allow","internal_stone":"ask","outbound":"allow","inbound":"allow"}})",
           "missing field `inbound_stone`", ""},
          {R"({"gates":["allow","ask","allow","allow"]})", "invalid length 4, expected struct BusGates with 6 elements",
           ""},
          {R"({"gates":["allow","ask","allow","allow","deny","ask","ask"]})", "trailing characters", ""},
          {R"({"gates":"open"})", "invalid type: string \"open\", expected struct BusGates", ""},
          {R"({"mail":null})", "invalid type: null, expected a boolean", ""},
          {R"({"mail":true,"mail":false})", "duplicate field `mail`", ""},
          {R"({"rules":null})", "invalid type: null, expected a sequence", ""},
          {R"({"rules":{}})", "invalid type: map, expected a sequence", ""},
          {R"({"rules":["r"]})", "invalid type: string \"r\", expected struct BusRule", ""},
          {R"([["allow","ask","allow","allow","deny"],[],true,4])", "trailing characters", ""},
          {R"("bus")", "invalid type: string \"bus\", expected struct BusRules", ""},
          // rules
          {rules_with(rule("")), "ok", written_rule(plain)},
          {rules_with(rule(R"(,"scope":"tavi","max_level":null,"note":1)")), "ok",
           written_rule(R"("scope":"tavi","origin":{"kind":"user"},"created_ms":5)")},
          {rules_with(rule(R"(,"max_level":"HI")")), "ok", written_rule(plain + R"(,"max_level":"norm")")},
          {rules_with(rule(R"(,"max_level":"urg")")), "ok", written_rule(plain + R"(,"max_level":"urg")")},
          {rules_with(rule(R"(,"max_level":2)")), "invalid type: integer `2`, expected a string", ""},
          {rules_with(rule(R"(,"scope":{"hub":null})")), "ok",
           written_rule(R"("scope":"hub","origin":{"kind":"user"},"created_ms":5)")},
          {rules_with(rule(R"(,"scope":"Hub")")), "unknown variant `Hub`, expected one of `no`, `hub`, `tavi`", ""},
          {rules_with(
               R"({"id":"r","from":"a","to":"b","action":{"ask":null},"origin":{"kind":"user"},"created_ms":1})"),
           "ok", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":"Allow","origin":{"kind":"user"},"created_ms":1})"),
           "unknown variant `Allow`, expected one of `allow`, `ask`, `deny`", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":{"ask":1},"origin":{"kind":"user"},"created_ms":1})"),
           "invalid type: integer `1`, expected unit", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":{"ask":{}},"origin":{"kind":"user"},"created_ms":1})"),
           "invalid type: map, expected unit", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":{"rw":null},"origin":{"kind":"user"},"created_ms":1})"),
           "unknown variant `rw`, expected one of `allow`, `ask`, `deny`", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":1,"origin":{"kind":"user"},"created_ms":1})"),
           "expected value", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":null,"origin":{"kind":"user"},"created_ms":1})"),
           "expected value", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":["ask"],"origin":{"kind":"user"},"created_ms":1})"),
           "expected value", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":{},"origin":{"kind":"user"},"created_ms":1})"),
           "expected value", ""},
          {rules_with(
               R"({"id":"r","from":"a","to":"b","action":{"ask":null,"deny":null},"origin":{"kind":"user"},"created_ms":1})"),
           "expected value", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":"ask","created_ms":1})"), "missing field `origin`", ""},
          {rules_with(R"({"from":"a"})"), "missing field `id`", ""},
          {rules_with(R"({"id":1})"), "invalid type: integer `1`, expected a string", ""},
          {rules_with(rule(R"(,"created_ms":1)")), "duplicate field `created_ms`", ""},
          // origins
          {rules_with(R"({"id":"r-1","from":"*","to":"mb-a","action":"deny","origin":{"ask_id":"a-1","kind":"user"},)"
                      R"("created_ms":5})"),
           "ok", written_rule(plain)},
          {rules_with(R"({"id":"r-1","from":"*","to":"mb-a","action":"deny","origin":{"kind":"answered",)"
                      R"("ask_id":"a-1","x":2},"created_ms":5})"),
           "ok", written_rule(R"("scope":"no","origin":{"kind":"answered","ask_id":"a-1"},"created_ms":5)")},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":"ask","origin":{"kind":"answered"},"created_ms":1})"),
           "missing field `ask_id`", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":"ask","origin":{"ask_id":"a-1"},"created_ms":1})"),
           "missing field `kind`", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":"ask","origin":["answered"],"created_ms":1})"),
           "invalid length 0, expected struct variant BusRuleOrigin::Answered with 1 element", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":"ask","origin":["answered","a-2"],"created_ms":1})"),
           "ok", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":"ask","origin":"user","created_ms":1})"),
           "invalid type: string \"user\", expected internally tagged enum BusRuleOrigin", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":"ask","origin":{"kind":"robot"},"created_ms":1})"),
           "unknown variant `robot`, expected `user` or `answered`", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":"ask","origin":{"kind":5},"created_ms":1})"),
           "invalid type: integer `5`, expected variant identifier", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":"ask","origin":{"kind":"user","kind":"user"},)"
                      R"("created_ms":1})"),
           "duplicate field `kind`", ""},
          // created_ms
          {rules_with(rule("").replace(rule("").find("5}"), 1, "18446744073709551615")), "ok", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":"ask","origin":["user"],"created_ms":-1})"),
           "invalid value: integer `-1`, expected u64", ""},
          {rules_with(R"({"id":"r","from":"a","to":"b","action":"ask","origin":["user"],"created_ms":1.5})"),
           "invalid type: floating point `1.5`, expected u64", ""},
          // array forms
          {rules_with(R"(["r-1","*","mb-a","deny","no",["user"],5])"), "ok", written_rule(plain)},
          {rules_with(R"(["r-1","*","mb-a","deny","no",["user"],5,"lo"])"), "ok",
           written_rule(plain + R"(,"max_level":"lo")")},
          {rules_with(R"(["r-1","*","mb-a","deny","no",["user"]])"),
           "invalid length 6, expected struct BusRule with 8 elements", ""},
          {rules_with(R"(["r-1","*","mb-a","deny"])"), "invalid length 5, expected struct BusRule with 8 elements", ""},
          {rules_with(R"(["r-1","*","mb-a","deny","no",["user"],5,"lo",0])"), "trailing characters", ""},
      },
      [](json::Source& s, BusRules& v) { return read_value(s, v); },
      [](json::Writer& w, const BusRules& v) { write(w, v); });
}

// The tables above compare messages without their place; text_outcome keeps it, so the line and
// column are pinned here. Both count from 1.
TEST(SettingsRecords, ErrorsCarryTheirPlaceInTheText) {
  // Column 31 is the closing brace of the inner object: "allow" with its quotes fills columns 24
  // to 30. A missing field is thus reported where its object ends, not where the object or the
  // whole text starts.
  EXPECT_EQ(text_outcome<BusRules>(R"({"gates": {"internal": "allow"}})",
                                   [](json::Source& s, BusRules& v) { return read_value(s, v); }),
            "missing field `internal_stone` at line 1 column 31");
  // The short array sits on the third line after four spaces, so its opening bracket is column 5
  // and its closing bracket column 14. The column starts over on each line; a running offset would
  // give a larger number.
  EXPECT_EQ(text_outcome<BusRules>("{\n  \"rules\": [\n    [\"r\", \"a\"]\n  ]\n}",
                                   [](json::Source& s, BusRules& v) { return read_value(s, v); }),
            "invalid length 2, expected struct BusRule with 8 elements at line 3 column 14");
}

// Only id is required. For the other fields null and absence mean the same, and both are left out
// when written, so an overlay says nothing about what it doesn't set. An empty list is different:
// "resume_args":[] is a value and must survive the round trip. Output order is fixed whatever
// order the input used.
TEST(SettingsRecords, Overlays) {
  // An array form may stop early after id: ["x",null,"p",["a"]] gives id, no label, a program and
  // args, with resume_args and enabled absent. An empty array fails on the missing id, and a
  // seventh element is refused as trailing characters.
  check<std::vector<SessionTypeOverlay>>(
      {
          {"[]", "ok", "[]"},
          {R"([{"id":"codex","label":null,"enabled":false}])", "ok", R"([{"id":"codex","enabled":false}])"},
          {R"([{"enabled":true,"id":"x","note":{"a":1},"resume_args":[],"args":["-a","b"],"program":"/bin/x",)"
           R"("label":"X"}])",
           "ok", R"([{"id":"x","label":"X","program":"/bin/x","args":["-a","b"],"resume_args":[],"enabled":true}])"},
          {R"([{"id":"x","args":null,"resume_args":null,"program":null}])", "ok", R"([{"id":"x"}])"},
          {R"([["x"]])", "ok", R"([{"id":"x"}])"},
          {R"([["x",null,"p",["a"]]])", "ok", R"([{"id":"x","program":"p","args":["a"]}])"},
          {R"([[]])", "invalid length 0, expected struct SessionTypeOverlay with 6 elements", ""},
          {R"([["x",null,null,null,null,null,7]])", "trailing characters", ""},
          {R"([{"label":"x"}])", "missing field `id`", ""},
          {R"([{"id":"x","args":[1]}])", "invalid type: integer `1`, expected a string", ""},
          {R"([{"id":"x","args":"a"}])", "invalid type: string \"a\", expected a sequence", ""},
          {R"([{"id":"x","enabled":"yes"}])", "invalid type: string \"yes\", expected a boolean", ""},
          {R"([{"id":"x","label":5}])", "invalid type: integer `5`, expected a string", ""},
          {R"([{"id":"x","id":"y"}])", "duplicate field `id`", ""},
          {R"([5])", "invalid type: integer `5`, expected struct SessionTypeOverlay", ""},
          {"null", "invalid type: null, expected a sequence", ""},
      },
      [](json::Source& s, std::vector<SessionTypeOverlay>& v) { return read_overlays(s, v); },
      [](json::Writer& w, const std::vector<SessionTypeOverlay>& v) { write_overlays(w, v); });
}

// Switches are keyed by plugin name and written in name order, so updater given before linker
// comes out after it. A repeated plugin name is allowed and the last one wins, whereas a repeated
// field inside one switch is an error. Each switch may be an array, [true], but the outer value
// must be a map.
TEST(SettingsRecords, PluginSwitches) {
  // The name ov-connector is read as connector and written back under that name. When both are
  // given, the plain name's value holds in either order, so this pair doesn't follow the
  // last-one-wins rule: with ov-connector false and connector true, the result is true both ways
  // round.
  check<PluginSwitches>(
      {
          {"{}", "ok", "{}"},
          {R"({"updater":{"enabled":true},"linker":{"enabled":false,"x":1}})", "ok",
           R"({"linker":{"enabled":false},"updater":{"enabled":true}})"},
          {R"({"linker":[true]})", "ok", R"({"linker":{"enabled":true}})"},
          {R"({"linker":{"enabled":true},"linker":{"enabled":false}})", "ok", R"({"linker":{"enabled":false}})"},
          {R"({"ov-connector":{"enabled":false}})", "ok", R"({"connector":{"enabled":false}})"},
          {R"({"ov-connector":{"enabled":false},"connector":{"enabled":true}})", "ok",
           R"({"connector":{"enabled":true}})"},
          {R"({"connector":{"enabled":true},"ov-connector":{"enabled":false}})", "ok",
           R"({"connector":{"enabled":true}})"},
          {R"({"linker":{}})", "missing field `enabled`", ""},
          {R"({"linker":[]})", "invalid length 0, expected struct PluginSwitch with 1 element", ""},
          {R"({"linker":{"enabled":true,"enabled":true}})", "duplicate field `enabled`", ""},
          {R"({"linker":{"enabled":null}})", "invalid type: null, expected a boolean", ""},
          {R"({"linker":true})", "invalid type: boolean `true`, expected struct PluginSwitch", ""},
          {"[]", "invalid type: sequence, expected a map", ""},
      },
      [](json::Source& s, PluginSwitches& v) { return read_plugins(s, v); },
      [](json::Writer& w, const PluginSwitches& v) { write_plugins(w, v); });
}

// Every consent field has a default, so {} reads, and defaults to consent not given. at_ms is
// signed: -5 is kept, while 9223372036854775808, one past the largest i64, is refused.
TEST(SettingsRecords, AgentConsent) {
  using consent::AgentConsents;
  // What a consent with nothing set is written as. All five fields appear even when empty, unlike
  // an overlay's, so leaving out "by" and giving it as "" end in the same text.
  const std::string empty = R"({"on":false,"at_ms":0,"scope":"","text_version":"","by":""})";
  // A repeated agent replaces the earlier record as a whole and is not merged with it: after
  // {"on":true} and then {"by":"x"}, on is false again. The array form fills fields in written
  // order, so [true,5] sets on and at_ms and leaves the three texts empty; a sixth element is
  // refused.
  check<AgentConsents>(
      {
          {R"({"claude":{}})", "ok", R"({"claude":)" + empty + "}"},
          {R"({"codex":{"on":true,"note":1},"claude":[true,5]})", "ok",
           R"({"claude":{"on":true,"at_ms":5,"scope":"","text_version":"","by":""},)"
           R"("codex":{"on":true,"at_ms":0,"scope":"","text_version":"","by":""}})"},
          {R"({"claude":{"by":"you","text_version":"2","scope":"0123456789abcdef","at_ms":-5,"on":true}})", "ok",
           R"({"claude":{"on":true,"at_ms":-5,"scope":"0123456789abcdef","text_version":"2","by":"you"}})"},
          {R"({"claude":{"on":true},"claude":{"by":"x"}})", "ok",
           R"({"claude":{"on":false,"at_ms":0,"scope":"","text_version":"","by":"x"}})"},
          {R"({"claude":{"by":""}})", "ok", R"({"claude":)" + empty + "}"},
          {R"({"claude":{"on":true,"on":false}})", "duplicate field `on`", ""},
          {R"({"claude":["true"]})", "invalid type: string \"true\", expected a boolean", ""},
          {R"({"claude":[false,0,"","","",6]})", "trailing characters", ""},
          {R"({"claude":{"at_ms":1.5}})", "invalid type: floating point `1.5`, expected i64", ""},
          {R"({"claude":{"at_ms":9223372036854775808}})", "invalid value: integer `9223372036854775808`, expected i64",
           ""},
          {R"({"claude":{"by":null}})", "invalid type: null, expected a string", ""},
          {R"({"claude":"yes"})", "invalid type: string \"yes\", expected struct AgentConsent", ""},
          {R"([])", "invalid type: sequence, expected a map", ""},
      },
      [](json::Source& s, AgentConsents& v) { return consent::read_agents(s, v); },
      [](json::Writer& w, const AgentConsents& v) { consent::write_agents(w, v); });
}

// The members as the settings file lays them out, checked against Python's
// indent=2 dump of the same text.
TEST(SettingsRecords, PrettyMembersMatchPythonsIndentedDump) {
  // The records below mix set and unset optional fields, empty and filled lists, and text that
  // needs care in JSON, so that one dump exercises layout and escaping together.
  BusRules rules;
  // The quotes inside the ask id must be escaped on writing and come back as plain quotes in the
  // final comparison.
  rules.rules.push_back({"r-1", "*", "kind:codex", ombrel_proto::Action::Ask, RuleScope::No,
                         BusRuleOrigin::answered("a-\"1\""), 7, ombrel_proto::BusLevel::hi});
  // No max_level here, so this rule has one line fewer than the first. The address holds a
  // non-ASCII letter, which has to match Python's output too.
  rules.rules.push_back(
      {"r-2", "mb-é", "runner:x", ombrel_proto::Action::Deny, RuleScope::Hub, BusRuleOrigin::user(), 8, std::nullopt});
  std::vector<SessionTypeOverlay> overlays(2);
  overlays[0].id = "claude";
  overlays[0].args = std::vector<std::string>{"--x", "\ty"};
  // Set but empty, which is not the same as unset: the expected text below has "resume_args": []
  // for this overlay, while its unset label and program don't appear.
  overlays[0].resume_args = std::vector<std::string>{};
  overlays[1].id = "custom";
  overlays[1].program = "/usr/bin/custom";
  overlays[1].enabled = true;
  // Listed out of name order on purpose of the check below, which expects linker first; the agents
  // on the next line are out of order in the same way.
  const PluginSwitches plugins{{"updater", {true}}, {"linker", {false}}};
  const consent::AgentConsents agents{{"codex", {}}, {"claude", {true, 1, "s", "v", "me"}}};

  std::string out;
  // The layout belongs to the writer, so the same write functions that gave compact text in the
  // tables give indented text here.
  json::Writer w(out, json::Layout::Pretty);
  // Each key is followed by exactly one write call that supplies its value. A missing or extra
  // call between two keys would leave the object malformed.
  w.begin_object().key("session_types");
  write_overlays(w, overlays);
  w.key("bus");
  write(w, rules);
  // A default record puts an empty list inside a nested object, a case the filled bus above can't
  // show.
  w.key("empty_bus");
  write(w, BusRules{});
  w.key("plugins");
  write_plugins(w, plugins);
  w.key("agents");
  consent::write_agents(w, agents);
  w.end_object();

  // Pins the opening of the file without Python, so indentation, the escaped tab and the one-line
  // empty list are still checked on a machine that lacks it.
  EXPECT_TRUE(out.starts_with(
      "{\n  \"session_types\": [\n    {\n      \"id\": \"claude\",\n      \"args\": [\n        \"--x\",\n"
      "        \"\\ty\"\n      ],\n      \"resume_args\": []\n    },\n    {\n      \"id\": \"custom\","))
      << out;
  // Only empty_bus can match this, as bus has two rules. An empty list stays on one line, and mail
  // closes the record with no comma after it.
  EXPECT_NE(out.find("\"rules\": [],\n    \"mail\": true\n  },"), std::string::npos) << out;
  EXPECT_NE(out.find("\"scope\": \"no\""), std::string::npos);
  EXPECT_NE(out.find("\"plugins\": {\n    \"linker\": {\n      \"enabled\": false\n    },\n    \"updater\""),
            std::string::npos);
  EXPECT_NE(out.find("\"agents\": {\n    \"claude\""), std::string::npos);
  // The text ends at the closing brace, with no newline added by the writer.
  EXPECT_EQ(out.back(), '}');

  // The written text itself is handed to Python, which parses and dumps it again. Python's side
  // therefore starts from our output, so this comparison proves layout and escaping; the fields'
  // values are checked by reading back below.
  auto python = records_test::python_dumps({out}, "pretty");
  // Has to come before the result is used, since there is none to look into when the reference
  // can't be run.
  OMBREL_REQUIRE_REFERENCE(python, "python3 is not installed");
  // Stops the test here on a wrong count, because indexing an empty list on the next line would be
  // undefined.
  ASSERT_EQ(python->size(), 1u);
  EXPECT_EQ((*python)[0], out);

  // Read back from the text, the members give the same records.
  const auto tree = nlohmann::json::parse(out);
  // nlohmann's objects keep their keys sorted, so this dump is compact and in alphabetical order,
  // not in the order written above. The reader must therefore give equal records whatever the
  // field order and spacing.
  auto back = json::from_text<BusRules>(tree["bus"].dump());
  ASSERT_TRUE(back);
  // Full equality also covers the escaped quotes, the non-ASCII address and the second rule's
  // absent level.
  EXPECT_EQ(*back, rules);
}

}  // namespace
}  // namespace ombrel_runner::runner_settings
