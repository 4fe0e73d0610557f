// The event reader: what it accepts, what it delivers, and the exact text of
// each refusal. Texts are hand fixtures built from the member tables.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/codec_support.hpp"

using namespace codec_test;
using codec::Event;
using codec::read_event;

namespace {

#define UNREAD R"("ev":"unread","session_id":")" SID R"(")"
#define VIEW(kind) \
  R"({"view_id":")" VID R"(","label":"t","kind":)" kind R"(,"access":"ro","size":{"cols":1,"rows":2},"is_size_owner":true})"
#define PRESENCE(kind) \
  R"({"ev":"presence","session_id":")" SID R"(","views":[)" VIEW(kind) R"(],"effective_size":{"cols":3,"rows":4}})"

struct EventCase {
  const char* name;
  std::string text;
  std::string expected;  // "ok" or the failure's text
};

const std::vector<EventCase>& event_cases() {
  static const std::vector<EventCase> k = {
      // The envelope and its tag.
      {"tag last", R"({"session_id":")" SID R"(","unread":true,"ev":"unread"})", "ok"},
      {"tag twice", R"({"ev":"unread",)" UNREAD R"(,"unread":true})", "duplicate field `ev`"},
      {"tag twice, second later", "{" UNREAD R"(,"unread":true,"ev":"bell"})", "duplicate field `ev`"},
      {"tag in capitals", R"({"ev":"Unread","session_id":")" SID R"(","unread":true})",
       "unknown variant `Unread`, expected one of `status`, `exit`, `title`, `presence`, "
       "`resize_applied`, `seq_gap`, `cursor_visibility`, `mute`, `unread`, `activity`, "
       "`context`, `bell`, `notify`, `bus_state`, `bus_message`, `bus_denied`"},
      {"tag as a number", R"({"ev":8,"session_id":")" SID R"(","unread":true})",
       "invalid type: integer `8`, expected variant identifier"},
      {"tag as a number in an array", R"([8,")" SID R"(",true])",
       "invalid type: integer `8`, expected variant identifier"},
      {"no tag", R"({"session_id":")" SID R"(","unread":true})", "missing field `ev`"},
      {"empty array", "[]", "missing field `ev`"},
      {"a string", R"("unread")", "invalid type: string \"unread\", expected internally tagged enum Event"},
      {"null", "null", "invalid type: null, expected internally tagged enum Event"},
      {"empty input", "", "EOF while parsing a value"},
      {"whitespace after",
       "{" UNREAD R"(,"unread":false})"
       " \t\r\n",
       "ok"},
      {"a second value",
       "{" UNREAD R"(,"unread":false})"
       "{}",
       "trailing characters"},
      // Members and their types.
      {"required member absent", "{" UNREAD "}", "missing field `unread`"},
      {"a type fault before an absent member", "{" UNREAD R"(,"now_ms":"x"})",
       "invalid type: string \"x\", expected u64"},
      {"bool as null", "{" UNREAD R"(,"unread":null})", "invalid type: null, expected a boolean"},
      {"u64 negative", "{" UNREAD R"(,"unread":true,"now_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"u64 with a fraction", "{" UNREAD R"(,"unread":true,"now_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"u64 with an exponent", "{" UNREAD R"(,"unread":true,"now_ms":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"u64 beyond 64 bits", "{" UNREAD R"(,"unread":true,"now_ms":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"known member twice", "{" UNREAD R"(,"unread":true,"unread":true})", "duplicate field `unread`"},
      {"session id not a UUID", R"({"ev":"bell","session_id":"1234"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4"},
      {"session id absent", R"({"ev":"bell"})", "missing field `session_id`"},
      {"i32 out of range", R"({"ev":"exit","session_id":")" SID R"(","code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"i32 lowest", R"({"ev":"exit","session_id":")" SID R"(","code":-2147483648})", "ok"},
      {"exit code absent", R"({"ev":"exit","session_id":")" SID R"("})", "ok"},
      {"state unknown name", R"({"ev":"status","session_id":")" SID R"(","state":"idle"})",
       "unknown variant `idle`, expected one of `working`, `active`, `waiting`, `running`, "
       "`dead`, `unknown`"},
      {"state as a number", R"({"ev":"status","session_id":")" SID R"(","state":0})",
       "invalid type: integer `0`, expected string or map"},
      {"state as a map", R"({"ev":"status","session_id":")" SID R"(","state":{"dead":{}}})", "ok"},
      // The array form.
      {"status without actor", R"(["status",")" SID R"(","working"])",
       "invalid length 2, expected struct variant Event::Status with 4 elements"},
      {"status with null actor", R"(["status",")" SID R"(","working",null])", "ok"},
      {"exit without code", R"(["exit",")" SID R"("])",
       "invalid length 1, expected struct variant Event::Exit with 2 elements"},
      {"bell alone", R"(["bell"])", "invalid length 0, expected struct variant Event::Bell with 1 element"},
      {"bell with one more", R"(["bell",")" SID R"(","x"])", "invalid length 2, expected 1 element in sequence"},
      {"unread short", R"(["unread",")" SID R"("])",
       "invalid length 1, expected struct variant Event::Unread with 5 elements"},
      {"unread with defaults", R"(["unread",")" SID R"(",true])", "ok"},
      {"context short", R"(["context",")" SID R"(",5])", "ok"},
      {"context too long", R"(["context",")" SID R"(",1,2,3,"m","s",4,5,6,7,8,"c",9,10,11,12])",
       "invalid length 16, expected 15 elements in sequence"},
      // Records inside.
      {"view kind as a one-member map", PRESENCE(R"({"cli":null})"), "ok"},
      {"view kind as a map with an empty object", PRESENCE(R"({"browser":{}})"), "ok"},
      {"view kind as a two-member map", PRESENCE(R"({"cli":null,"browser":null})"),
       "invalid value: map, expected map with a single key"},
      {"view kind as an empty map", PRESENCE("{}"), "invalid value: map, expected map with a single key"},
      {"view kind with a blank", PRESENCE(R"("cli ")"), "unknown variant `cli `, expected `cli` or `browser`"},
      {"view kind payload not unit", PRESENCE(R"({"cli":1})"), "invalid type: integer `1`, expected unit"},
      {"view kind as a number", PRESENCE("1"), "invalid type: integer `1`, expected string or map"},
      {"views not an array", R"({"ev":"presence","session_id":")" SID R"(","views":{},"effective_size":[1,2]})",
       "invalid type: map, expected a sequence"},
      {"view as an array", R"(["presence",")" SID R"(",[[")" VID R"(","t","cli","rw",[1,2],false]],[3,4]])", "ok"},
      {"view array short", R"(["presence",")" SID R"(",[[")" VID R"(","t","cli"]],[3,4]])",
       "invalid length 3, expected struct ViewInfo with 6 elements"},
      {"size with an unknown member",
       R"({"ev":"resize_applied","session_id":")" SID R"(","effective_size":{"cols":80,"px":[1],"rows":24}})", "ok"},
      {"cols beyond u16",
       R"({"ev":"resize_applied","session_id":")" SID R"(","effective_size":{"cols":70000,"rows":24}})",
       "invalid value: integer `70000`, expected u16"},
      {"size as a string", R"({"ev":"resize_applied","session_id":")" SID R"(","effective_size":"80x24"})",
       "invalid type: string \"80x24\", expected struct Size"},
      {"size short", R"(["resize_applied",")" SID R"(",[80]])",
       "invalid length 1, expected struct Size with 2 elements"},
      {"denied direction unknown",
       R"({"ev":"bus_denied","denied":{"at_ms":1,"from":"a","to":"b","direction":"sideways","reason":"r","count":1}})",
       "unknown variant `sideways`, expected one of `internal`, `outbound`, `inbound`"},
      {"denied short", R"(["bus_denied",[1,"a","b","inbound"]])",
       "invalid length 4, expected struct BusDenied with 6 elements"},
      {"denied absent", R"({"ev":"bus_denied"})", "missing field `denied`"},
      {"context without used tokens", R"({"ev":"context","session_id":")" SID R"("})", "missing field `used_tokens`"},
      {"context percent beyond u8",
       R"({"ev":"context","session_id":")" SID R"(","used_tokens":1,"compact_at_percent":256})",
       "invalid value: integer `256`, expected u8"},
      {"context percent null",
       R"({"ev":"context","session_id":")" SID R"(","used_tokens":1,"compact_at_percent":null})", "ok"},
      {"context default member null", R"({"ev":"context","session_id":")" SID R"(","used_tokens":1,"model":null})",
       "invalid type: null, expected a string"},
      {"a duplicate before the absent members are checked",
       R"({"ev":"seq_gap","got":1,"session_id":")" SID R"(","x":1,"got":2})", "duplicate field `got`"},
      {"missing fields in declared order", R"({"ev":"seq_gap","got":1})", "missing field `session_id`"},
  };
  return k;
}

TEST(CodecEvent, EachTextReadsOrFailsWithItsText) {
  for (const auto& c : event_cases()) {
    EXPECT_EQ(outcome(read_event(c.text)), c.expected) << c.name << "\n" << c.text;
  }
}

// Events whose tag comes first are read straight from the text; every other
// one, and every failure, through the buffered path. Both give the same.
TEST(CodecEvent, TheDirectPathReadsWhatTheBufferedPathReads) {
  std::vector<std::string> texts;
  for (const auto& c : event_cases()) texts.push_back(c.text);
  // Corners where the direct path refuses and the buffered one reads.
  texts.push_back(PRESENCE(R"({"cli":{}})"));
  texts.push_back(R"({"ev":"bus_message","message":{"msg_id":"x","at_ms":0,"from":"a","from_name":"A",)"
                  R"("to":"b","to_name":"B","text":"t","status":{"kind":6,"reason":"r"}}})");
  texts.push_back(R"({"ev":"bus_state","state":{"mailboxes":[],"queue_max":1,"asks":[{"ask_id":"a",)"
                  R"("from":"m","from_name":"n","at_ms":1,"expires_at_ms":2,"kind":2,"session_id":")" SID R"("}]}})");
  for (const auto& t : texts) {
    auto direct = read_event(t);
    auto buffered = codec::read_event_buffered(t);
    ASSERT_EQ(outcome(direct), outcome(buffered)) << t;
    if (direct) {
      EXPECT_EQ(*direct, *buffered) << t;
    }
  }
  EXPECT_TRUE(read_event(texts[texts.size() - 1]));
  EXPECT_TRUE(read_event(texts[texts.size() - 2]));
  EXPECT_TRUE(read_event(texts[texts.size() - 3]));
}

TEST(CodecEvent, UnreadWithTheTagLastTakesItsDefaults) {
  auto e = read_event(R"({"session_id":")" SID R"(","unread":true,"ev":"unread"})");
  ASSERT_TRUE(e) << e.error().to_string();
  ASSERT_EQ(e->kind(), codec::EventKind::Unread);
  EXPECT_EQ(std::get<Event::Unread>(e->value), (Event::Unread{sid(), true, 0, 0, false}));
}

TEST(CodecEvent, AbsentAndNullMembersTakeTheirValues) {
  auto status = read_event(R"({"ev":"status","session_id":")" SID R"(","state":"dead","actor":null})");
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<Event::Status>(status->value),
            (Event::Status{sid(), codec::SessionActivity::Dead, std::nullopt, false}));

  auto array = read_event(R"(["status",")" SID R"(",{"working":null},"web"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(std::get<Event::Status>(array->value),
            (Event::Status{sid(), codec::SessionActivity::Working, "web", false}));

  auto context = read_event(R"({"ev":"context","used_tokens":7,"session_id":")" SID R"("})");
  ASSERT_TRUE(context);
  Event::Context want{};
  want.session_id = sid();
  want.used_tokens = 7;
  EXPECT_EQ(std::get<Event::Context>(context->value), want);

  auto exit = read_event(R"(["exit",")" SID R"(",-1])");
  ASSERT_TRUE(exit);
  EXPECT_EQ(std::get<Event::Exit>(exit->value), (Event::Exit{sid(), -1}));
}

TEST(CodecEvent, NamesAndSizesReadFromEveryForm) {
  auto e = read_event(PRESENCE(R"({"browser":null})"));
  ASSERT_TRUE(e);
  const auto& p = std::get<Event::Presence>(e->value);
  ASSERT_EQ(p.views.size(), 1u);
  EXPECT_EQ(p.views[0], (codec::ViewInfo{vid(), "t", codec::ViewKind::Browser,
                                         codec::ViewAccess::Ro, {1, 2}, true}));
  EXPECT_EQ(p.effective_size, (codec::Size{3, 4}));

  auto r = read_event(
      R"({"ev":"resize_applied","session_id":")" SID R"(","effective_size":{"cols":80,"px":[1],"rows":24}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Event::ResizeApplied>(r->value).effective_size, (codec::Size{80, 24}));
}

}  // namespace
