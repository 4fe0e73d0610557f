// Readers of request pieces and of the Resize frame.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/pieces.hpp"
#include "proto/resize.hpp"

using namespace ombrel_proto;

namespace {

// A macro rather than a constant, so that the preprocessor leaves a literal the compiler can join
// with the raw string pieces next to it.
#define SID "6f1c2d3e-0000-4000-8000-00000000000a"

// Reads `text` with `read` on the buffered path, as request members are read.
template <class T>
std::string buffered(const std::string& text, T& out) {
  // Parsing comes first, so a syntax error is returned before any typed reading starts. Type
  // errors found in the second step carry no line or column here, which is why the expected texts
  // below have none.
  json::Content c;
  if (auto s = json::parse_content(text, c); !s) return s.error().to_string();
  json::ContentSource src(c);
  auto s = read_value(src, out);
  return s ? "ok" : s.error().to_string();
}

// Folds three results into one string: the error text, the level's name, or "none" when the read
// succeeds but gives no level, as for null.
std::string level_of(const std::string& text) {
  json::Content c;
  EXPECT_TRUE(json::parse_content(text, c));
  json::ContentSource src(c);
  std::optional<BusLevel> level;
  auto s = read_lenient_level(src, level);
  if (!s) return s.error().to_string();
  return level ? std::string(level->name()) : "none";
}

// Any decoding error becomes "ignored", so the cases need not repeat messages. On success the
// order is session, size, mode and view, with "-" for an absent view.
std::string resize(const std::string& text) {
  auto r = decode_resize(text);
  if (!r) return "ignored";
  return fmt::format("{} {}x{} {} {}", r->session_id.to_string(), r->cols, r->rows, wire_name(r->mode),
                     r->view_id ? r->view_id->to_string() : "-");
}

}  // namespace

TEST(Pieces, BusLevelParseIsExact) {
  EXPECT_EQ(BusLevel::parse("hi"), BusLevel::hi);
  EXPECT_EQ(BusLevel::parse("urg"), BusLevel::urg);
  for (const char* text : {"Norm", " norm", "normal", ""}) EXPECT_FALSE(BusLevel::parse(text)) << text;
  EXPECT_LT(BusLevel(BusLevel::lo), BusLevel(BusLevel::norm));
  EXPECT_LT(BusLevel(BusLevel::hi), BusLevel(BusLevel::urg));
}

// Leniency covers the spelling, not the type: a string that names no level becomes norm, and
// matching is exact, so "HI" gives norm and not hi. Null leaves the level unset, and numbers or
// booleans are still errors.
TEST(Pieces, LenientLevel) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("norm")", "norm"}, {R"("")", "norm"},     {R"("HI")", "norm"},
      {R"("whatever")", "norm"}, {R"("hi")", "hi"}, {R"("lo")", "lo"},
      {R"("urg")", "urg"},   {"null", "none"},
      {"2", "invalid type: integer `2`, expected a string"},
      {"true", "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(level_of(text), expect) << text;
}

TEST(Pieces, Enumerations) {
  // A variant without data may be written as a plain string or as a map with that single key and
  // an empty value, null or {}. A second key or a real value such as 1 is refused.
  ViewAccess access{};
  EXPECT_EQ(buffered(R"({"rw":null})", access), "ok");
  EXPECT_EQ(access, ViewAccess::Rw);
  EXPECT_EQ(buffered(R"({"ro":{}})", access), "ok");
  EXPECT_EQ(access, ViewAccess::Ro);
  EXPECT_EQ(buffered(R"({"rw":1})", access), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(buffered(R"({"rw":null,"ro":null})", access), "invalid value: map, expected map with a single key");
  EXPECT_EQ(buffered("0", access), "invalid type: integer `0`, expected string or map");
  AskDecision decision{};
  EXPECT_EQ(buffered(R"("always_allow")", decision), "ok");
  EXPECT_EQ(decision, AskDecision::AlwaysAllow);
  EXPECT_EQ(buffered(R"("never")", decision),
            "unknown variant `never`, expected one of `deny`, `once`, `always_allow`, `always_deny`");
  Action action{};
  EXPECT_EQ(buffered(R"("Deny")", action), "unknown variant `Deny`, expected one of `allow`, `ask`, `deny`");
  // The name lookups also work without any JSON around them and give the same message for an
  // unknown name.
  EXPECT_EQ(from_wire_name<ViewKind>("cli").value(), ViewKind::Cli);
  EXPECT_EQ(from_wire_name<RestoreMode>("x").error().message,
            "unknown variant `x`, expected one of `resume`, `anyway`, `fork`, `dismiss`");
  EXPECT_EQ(wire_name(ResizeMode::Soft), "soft");
}

TEST(Pieces, Retention) {
  // `hours` carries a number and so must be written as a map; `permanent` carries none and may be
  // a string or a map with null. The largest u32, 4294967295, is still accepted.
  Retention keep;
  EXPECT_EQ(buffered(R"({"hours":4294967295})", keep), "ok");
  EXPECT_EQ(keep, Retention::of_hours(4294967295u));
  EXPECT_EQ(buffered(R"("permanent")", keep), "ok");
  EXPECT_EQ(keep, Retention::permanent());
  EXPECT_EQ(buffered(R"({"permanent":null})", keep), "ok");
  EXPECT_EQ(buffered(R"("hours")", keep), "invalid type: unit variant, expected newtype variant");
  // An integer outside the range is an invalid value, while a fraction or null is an invalid type,
  // so the two messages differ on purpose.
  EXPECT_EQ(buffered(R"({"hours":-1})", keep), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(buffered(R"({"hours":1.5})", keep), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(buffered(R"({"hours":null})", keep), "invalid type: null, expected u32");
  EXPECT_EQ(buffered(R"({"days":1})", keep), "unknown variant `days`, expected `hours` or `permanent`");
}

TEST(Pieces, InputRecords) {
  BusGatesInput gates;
  // A record can be read by name from an object or by position from an array. The sixth field,
  // stone_internal, is optional: an object may leave it out, and null in its place in an array
  // also leaves it unset.
  EXPECT_EQ(buffered(R"({"internal":"allow","internal_stone":"ask","outbound":"deny","inbound":"allow","inbound_stone":"ask"})",
                     gates),
            "ok");
  EXPECT_EQ(gates.outbound, Action::Deny);
  EXPECT_FALSE(gates.stone_internal);
  EXPECT_EQ(buffered(R"(["allow","ask","deny","allow","ask",null])", gates), "ok");
  EXPECT_FALSE(gates.stone_internal);
  EXPECT_EQ(buffered(R"(["allow","ask","deny","allow","ask","deny"])", gates), "ok");
  EXPECT_EQ(gates.stone_internal, Action::Deny);
  EXPECT_EQ(buffered(R"(["allow","ask","deny","allow","ask","deny","allow"])", gates),
            "invalid length 7, expected 6 elements in sequence");
  // The length reported is the number of elements found when a required one was lacking: after
  // four, inbound_stone is still needed. Too many elements give the other wording above.
  EXPECT_EQ(buffered(R"(["allow","ask","deny","allow"])", gates),
            "invalid length 4, expected struct BusGatesInput with 6 elements");
  EXPECT_EQ(buffered(R"({"internal":true,"internal_stone":"ask","outbound":"deny","inbound":"allow","inbound_stone":"ask"})",
                     gates),
            "invalid type: boolean `true`, expected string or map");

  BusRuleInput rule;
  // The optional id comes first and needs its null to keep the later positions right, but
  // max_level comes last and may be left off.
  EXPECT_EQ(buffered(R"([null,"mb-a","*","allow"])", rule), "ok");
  EXPECT_FALSE(rule.id);
  EXPECT_EQ(rule.from, "mb-a");
  EXPECT_FALSE(rule.max_level);
  // Without that null everything shifts: "mb-a" is taken as id, "*" as from and "allow" as to, so
  // action is what is lacking after three elements.
  EXPECT_EQ(buffered(R"(["mb-a","*","allow"])", rule), "invalid length 3, expected struct BusRuleInput with 5 elements");
  EXPECT_EQ(buffered(R"({"id":"r-1","from":"a","to":"b","action":"deny","max_level":"HI"})", rule), "ok");
  // The rule's level is read leniently, so "HI" is stored as norm instead of failing the record.
  EXPECT_EQ(rule.max_level, BusLevel::norm);
  EXPECT_EQ(buffered(R"({"from":"a","to":"b"})", rule), "missing field `action`");

  SessionTypeInput def;
  // An unknown member is passed over together with its nested value, and reading goes on with
  // `enabled` after it.
  EXPECT_EQ(buffered(R"({"id":"claude","label":"C","args":["-x"],"extra":{"y":1}, "enabled":true})", def), "ok");
  EXPECT_EQ(def.args, std::vector<std::string>{"-x"});
  EXPECT_FALSE(def.resume_args);
  EXPECT_EQ(buffered(R"({"id":"claude"})", def), "missing field `enabled`");
  EXPECT_EQ(buffered(R"(["claude",null,null,null,null])", def),
            "invalid length 5, expected struct SessionTypeInput with 6 elements");
  EXPECT_EQ(buffered(R"(["claude",null,null,null,null,false])", def), "ok");

  // Field matching never fails: other keys are to be skipped.
  EXPECT_EQ(json::match_field(kBusRuleInput.fields, "max_level"), 4u);
  EXPECT_FALSE(json::match_field(kBusRuleInput.fields, "MAX_LEVEL"));
}

TEST(Pieces, ResizeFrames) {
  // An absent mode means hard, but an explicit null mode is refused, whereas a null view_id counts
  // as absent. Sizes must be whole numbers that fit 16 bits: 65535 passes and 70000 does not,
  // while 0 is left as it is. A repeated member spoils the frame and an unknown one does not. The
  // array form needs the first three elements and takes at most five.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"session_id":")" SID R"(","cols":120,"rows":40})", SID " 120x40 hard -"},
      {R"({"session_id":")" SID R"(","cols":120,"rows":40,"mode":"soft","view_id":")" SID R"("})",
       SID " 120x40 soft " SID},
      {R"({"session_id":")" SID R"(","cols":120,"rows":40,"mode":{"soft":null},"view_id":null})", SID " 120x40 soft -"},
      {R"({"cols":120,"rows":40})", "ignored"},
      {R"({"session_id":")" SID R"(","cols":120,"rows":40,"mode":null})", "ignored"},
      {R"({"session_id":")" SID R"(","cols":120,"rows":40,"mode":"Soft"})", "ignored"},
      {R"({"session_id":")" SID R"(","cols":120,"rows":40,"mode":{"soft":{}}})", "ignored"},
      {R"({"session_id":")" SID R"(","cols":70000,"rows":40})", "ignored"},
      {R"({"session_id":")" SID R"(","cols":65535,"rows":40})", SID " 65535x40 hard -"},
      {R"({"session_id":")" SID R"(","cols":-1,"rows":40})", "ignored"},
      {R"({"session_id":")" SID R"(","cols":80.5,"rows":40})", "ignored"},
      {R"({"session_id":")" SID R"(","cols":"80","rows":40})", "ignored"},
      {R"({"session_id":")" SID R"(","cols":0,"rows":40})", SID " 0x40 hard -"},
      {R"({"session_id":")" SID R"(","cols":1,"cols":2,"rows":40})", "ignored"},
      {R"({"session_id":")" SID R"(","cols":1,"rows":40,"x":[{}]})", SID " 1x40 hard -"},
      {R"([")" SID R"(",120,40])", SID " 120x40 hard -"},
      {R"([")" SID R"(",120,40,"soft"])", SID " 120x40 soft -"},
      {R"([")" SID R"(",120])", "ignored"},
      {R"([")" SID R"(",120,40,"hard",null,1])", "ignored"},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(resize(text), expect) << text;
  // A missing field is noticed when the object closes, so the position is that of the closing
  // brace, the nineteenth byte.
  EXPECT_EQ(decode_resize(R"({"cols":1,"rows":2})").error().to_string(),
            "missing field `session_id` at line 1 column 19");
  // Decoding keeps 0 and 5000 as sent; applied_size is the separate step that raises the one to 1
  // and lowers the other to 1000.
  EXPECT_EQ(applied_size(0), 1);
  EXPECT_EQ(applied_size(5000), 1000);
}

#undef SID
