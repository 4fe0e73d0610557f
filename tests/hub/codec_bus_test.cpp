// The readers of the bus view (mailboxes, urgent messages, providers), of the
// questions in it and of bus messages with their status: each hand fixture
// reads from buffered content, as the event reader hands it over, and a fault
// anywhere inside fails the whole event.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/codec_support.hpp"

using namespace codec_test;
using codec::BusAsk;
using codec::BusAskKind;
using codec::BusMessage;
using codec::BusMessageStatus;
using codec::BusState;

namespace {

template <class T>
std::string reads(std::string_view text) {
  return outcome(read_buffered<T>(text));
}
using Reader = std::string (*)(std::string_view);
constexpr Reader kState = &reads<BusState>;
constexpr Reader kMailbox = &reads<codec::BusMailbox>;
constexpr Reader kProvider = &reads<codec::BusProvider>;
constexpr Reader kAsk = &reads<BusAsk>;
constexpr Reader kMessage = &reads<BusMessage>;
constexpr Reader kStatus = &reads<BusMessageStatus>;

#define MAILBOX_HEAD R"("id":"m1","name":"one","kind":"claude",)"
#define MAILBOX_TAIL R"("online":true,"permanent":false,"queued":0)"
#define ASK_OWN R"("ask_id":"a1","from":"m1","from_name":"one","at_ms":1,"expires_at_ms":2)"
#define MESSAGE_HEAD \
  R"("msg_id":"x1","at_ms":5,"from":"host","from_name":"you","to":"m1","to_name":"one","text":"hi")"

struct Case {
  const char* name;
  Reader read;
  std::string text;
  std::string expected;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> k = {
      // BusState.
      {"state minimal", kState, R"({"mailboxes":[],"queue_max":0})", "ok"},
      {"state without queue_max", kState, R"({"mailboxes":[]})", "missing field `queue_max`"},
      {"state without both", kState, R"({"asks":[]})", "missing field `mailboxes`"},
      {"asks null", kState, R"({"mailboxes":[],"asks":null,"queue_max":0})",
       "invalid type: null, expected a sequence"},
      {"providers null", kState, R"({"mailboxes":[],"queue_max":0,"providers":null})",
       "invalid type: null, expected a sequence"},
      {"mailboxes a map", kState, R"({"mailboxes":{},"queue_max":0})",
       "invalid type: map, expected a sequence"},
      {"queue_max beyond u32", kState, R"({"mailboxes":[],"queue_max":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"queue_max negative", kState, R"({"mailboxes":[],"queue_max":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"queue_max with a fraction", kState, R"({"mailboxes":[],"queue_max":5.0})",
       "invalid type: floating point `5.0`, expected u32"},
      {"state array of one", kState, R"([[]])",
       "invalid length 2, expected struct BusState with 4 elements"},
      {"state array of three", kState, R"([[],[],7])", "ok"},
      {"state array of five", kState, R"([[],[],7,[],1])",
       "invalid length 5, expected 4 elements in sequence"},
      {"state a string", kState, R"("bus")", "invalid type: string \"bus\", expected struct BusState"},
      {"state with unknown members twice", kState,
       R"({"x":[{"y":[]}],"mailboxes":[],"x":null,"queue_max":0})", "ok"},
      // BusMailbox and BusUrgent.
      {"mailbox", kMailbox, "{" MAILBOX_HEAD MAILBOX_TAIL "}", "ok"},
      {"mailbox array of three", kMailbox, R"(["m1","one","claude"])",
       "invalid length 4, expected struct BusMailbox with 11 elements"},
      {"mailbox array of nine", kMailbox, R"(["m1","one","claude",null,true,null,null,false,0])", "ok"},
      {"mailbox array of eight", kMailbox, R"(["m1","one","claude",null,true,null,null,false])",
       "invalid length 8, expected struct BusMailbox with 11 elements"},
      {"urgent", kMailbox,
       "{" MAILBOX_HEAD R"("urgent":{"from":"a","from_name":"A","at_ms":3},)" MAILBOX_TAIL "}", "ok"},
      {"urgent null", kMailbox, "{" MAILBOX_HEAD R"("urgent":null,)" MAILBOX_TAIL "}", "ok"},
      {"urgent as a list", kMailbox,
       "{" MAILBOX_HEAD R"("urgent":[{"from":"a","from_name":"A","at_ms":3}],)" MAILBOX_TAIL "}",
       "invalid type: map, expected a string"},
      {"urgent without at_ms", kMailbox,
       "{" MAILBOX_HEAD R"("urgent":{"from":"a","from_name":"A"},)" MAILBOX_TAIL "}",
       "missing field `at_ms`"},
      {"online null", kMailbox, "{" MAILBOX_HEAD R"("online":null,"permanent":false,"queued":0})",
       "invalid type: null, expected a boolean"},
      {"online 1", kMailbox, "{" MAILBOX_HEAD R"("online":1,"permanent":false,"queued":0})",
       "invalid type: integer `1`, expected a boolean"},
      {"session null", kMailbox, "{" MAILBOX_HEAD R"("session_id":null,)" MAILBOX_TAIL "}", "ok"},
      {"session not a UUID", kMailbox, "{" MAILBOX_HEAD R"("session_id":"",)" MAILBOX_TAIL "}",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {"kind never seen", kMailbox,
       R"({"id":"m1","name":"one","kind":"a kind from later",)" MAILBOX_TAIL "}", "ok"},
      {"queued twice, equal", kMailbox, "{" MAILBOX_HEAD MAILBOX_TAIL R"(,"queued":0})",
       "duplicate field `queued`"},
      {"unknown member twice", kMailbox, "{" MAILBOX_HEAD R"("z":1,)" MAILBOX_TAIL R"(,"z":[1]})", "ok"},
      {"mailbox without permanent", kMailbox, "{" MAILBOX_HEAD R"("online":true,"queued":0})",
       "missing field `permanent`"},
      // BusProvider.
      {"provider with id and name", kProvider, R"({"id":"p","name":"P"})", "ok"},
      {"provider connected null", kProvider, R"({"id":"p","name":"P","connected":null})", "ok"},
      {"provider connected a text", kProvider, R"({"id":"p","name":"P","connected":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"provider array of two", kProvider, R"(["p","P"])", "ok"},
      {"provider array of one", kProvider, R"(["p"])",
       "invalid length 1, expected struct BusProvider with 6 elements"},
      {"provider array of seven", kProvider, R"(["p","P","d",1,true,2,"x"])",
       "invalid length 7, expected 6 elements in sequence"},
      {"provider description null", kProvider, R"({"id":"p","name":"P","description":null})",
       "invalid type: null, expected a string"},
      // BusAsk.
      {"spawn", kAsk, "{" ASK_OWN R"(,"kind":"spawn","session_type":"claude","cwd":"/w"})", "ok"},
      {"spawn without cwd", kAsk, "{" ASK_OWN R"(,"kind":"spawn","session_type":"claude"})",
       "missing field `cwd`"},
      {"kind first", kAsk, R"({"kind":"spawn","session_type":"c","cwd":"/w",)" ASK_OWN "}", "ok"},
      {"kind by position", kAsk, "{" ASK_OWN R"(,"kind":1,"session_type":"c","cwd":"/w"})", "ok"},
      {"kind position 3", kAsk, "{" ASK_OWN R"(,"kind":3})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"kind capitalised", kAsk, "{" ASK_OWN R"(,"kind":"Spawn"})",
       "unknown variant `Spawn`, expected one of `message`, `spawn`, `end_session`"},
      {"kind null", kAsk, "{" ASK_OWN R"(,"kind":null})",
       "invalid type: null, expected variant identifier"},
      {"kind negative", kAsk, "{" ASK_OWN R"(,"kind":-1})",
       "invalid type: integer `-1`, expected variant identifier"},
      {"kind with a fraction", kAsk, "{" ASK_OWN R"(,"kind":1.0})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {"kind absent", kAsk, "{" ASK_OWN "}", "missing field `kind`"},
      {"message without flags", kAsk, "{" ASK_OWN R"(,"kind":"message","to":"b","to_name":"B","text":"t"})", "ok"},
      {"from_provider null", kAsk,
       "{" ASK_OWN R"(,"kind":"message","to":"b","to_name":"B","text":"t","from_provider":null})",
       "invalid type: null, expected a boolean"},
      {"end_session bad id", kAsk, "{" ASK_OWN R"(,"kind":"end_session","session_id":"x-y"})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
       "followed by [0-9a-fA-F-], found `x` at 1"},
      {"end_session without why", kAsk, "{" ASK_OWN R"(,"kind":"end_session","session_id":")" SID R"("})", "ok"},
      {"why null", kAsk, "{" ASK_OWN R"(,"kind":"end_session","session_id":")" SID R"(","why":null})",
       "invalid type: null, expected a string"},
      {"kind twice, same", kAsk, "{" ASK_OWN R"(,"kind":"spawn","session_type":"c","cwd":"/w","kind":"spawn"})",
       "duplicate field `kind`"},
      {"unknown kind before a known one", kAsk, "{" ASK_OWN R"(,"kind":"fly","kind":"spawn"})",
       "unknown variant `fly`, expected one of `message`, `spawn`, `end_session`"},
      {"no ask_id and no kind", kAsk, R"({"from":"m1","from_name":"one","at_ms":1,"expires_at_ms":2})",
       "missing field `ask_id`"},
      {"own member type fault before an absent kind", kAsk,
       R"({"ask_id":"a","from":"m","from_name":"n","at_ms":"1","expires_at_ms":2})",
       "invalid type: string \"1\", expected u64"},
      {"message with other kinds' members", kAsk,
       "{" ASK_OWN R"(,"kind":"message","cwd":"/w","to":"b","why":1,"to_name":"B","chain":[],"chain":{},"text":"t"})",
       "ok"},
      {"to twice", kAsk, "{" ASK_OWN R"(,"kind":"message","to":"b","to":"b","to_name":"B","text":"t"})",
       "duplicate field `to`"},
      {"ask_id twice", kAsk, "{" ASK_OWN R"(,"ask_id":"a2","kind":"spawn"})", "duplicate field `ask_id`"},
      {"ask as an array", kAsk, R"(["a1","m1","one",1,2,"spawn","c","/w"])",
       "invalid type: sequence, expected struct BusAsk"},
      {"asks empty", kState, R"({"mailboxes":[],"asks":[],"queue_max":0})", "ok"},
      {"one bad ask among good ones", kState,
       R"({"mailboxes":[],"asks":[{)" ASK_OWN R"(,"kind":"spawn","session_type":"c","cwd":"/w"},{)" ASK_OWN
       R"(,"kind":"spawn","session_type":"c"}],"queue_max":0})",
       "missing field `cwd`"},
      // BusMessage and its status.
      {"delivered with a stray reason", kStatus, R"({"kind":"delivered","reason":"x"})", "ok"},
      {"failed without reason", kStatus, R"({"kind":"failed"})", "missing field `reason`"},
      {"failed with reason", kStatus, R"({"kind":"failed","reason":"gone"})", "ok"},
      {"failed reason twice", kStatus, R"({"kind":"failed","reason":"a","reason":"a"})",
       "duplicate field `reason`"},
      {"queued without expiry", kStatus, R"({"kind":"queued"})", "ok"},
      {"queued expiry null", kStatus, R"({"kind":"queued","expires_at_ms":null})", "ok"},
      {"queued expiry negative", kStatus, R"({"kind":"queued","expires_at_ms":-5})",
       "invalid value: integer `-5`, expected u64"},
      {"queued expiry twice", kStatus, R"({"kind":"queued","expires_at_ms":1,"expires_at_ms":1})",
       "duplicate field `expires_at_ms`"},
      {"status by position", kStatus, R"({"kind":3})", "ok"},
      {"status position 7", kStatus, R"({"kind":7})",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"status capitalised", kStatus, R"({"kind":"Delivered"})",
       "unknown variant `Delivered`, expected one of `delivered`, `queued`, `taken`, `canceled`, "
       "`expired`, `held`, `failed`"},
      {"status in capitals", kStatus, R"({"kind":"HELD"})",
       "unknown variant `HELD`, expected one of `delivered`, `queued`, `taken`, `canceled`, "
       "`expired`, `held`, `failed`"},
      {"status kind last", kStatus, R"({"reason":"r","kind":"failed"})", "ok"},
      {"status kind twice", kStatus, R"({"kind":"taken","kind":"taken"})", "duplicate field `kind`"},
      {"status without kind", kStatus, R"({"reason":"r"})", "missing field `kind`"},
      {"status a string", kStatus, R"("delivered")",
       "invalid type: string \"delivered\", expected internally tagged enum BusMessageStatus"},
      {"status array queued", kStatus, R"(["queued"])", "ok"},
      {"status array queued with expiry", kStatus, R"(["queued",5])", "ok"},
      {"status array queued too long", kStatus, R"(["queued",5,6])",
       "invalid length 2, expected 1 element in sequence"},
      {"status array failed alone", kStatus, R"(["failed"])",
       "invalid length 0, expected struct variant BusMessageStatus::Failed with 1 element"},
      {"status array taken with more", kStatus, R"(["taken",1])",
       "invalid length 1, expected 0 elements in sequence"},
      {"status array empty", kStatus, "[]", "missing field `kind`"},
      {"message", kMessage, "{" MESSAGE_HEAD R"(,"status":{"kind":"delivered"}})", "ok"},
      {"message re null", kMessage, "{" MESSAGE_HEAD R"(,"re":null,"status":{"kind":"taken"}})", "ok"},
      {"message re a number", kMessage, "{" MESSAGE_HEAD R"(,"re":5,"status":{"kind":"taken"}})",
       "invalid type: integer `5`, expected a string"},
      {"message at_ms 1.0", kMessage,
       R"({"msg_id":"x","at_ms":1.0,"from":"a","from_name":"A","to":"b","to_name":"B","text":"t","status":[0]})",
       "invalid type: floating point `1.0`, expected u64"},
      {"message at_ms 1e3", kMessage,
       R"({"msg_id":"x","at_ms":1e3,"from":"a","from_name":"A","to":"b","to_name":"B","text":"t","status":[0]})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"message at_ms 0", kMessage,
       R"({"msg_id":"x","at_ms":0,"from":"a","from_name":"A","to":"b","to_name":"B","text":"t","status":[0]})",
       "ok"},
      {"message with stray status members", kMessage,
       "{" MESSAGE_HEAD R"(,"kind":"failed","expires_at_ms":-1,"status":{"kind":"held"}})", "ok"},
      {"message text twice", kMessage, "{" MESSAGE_HEAD R"(,"text":"hi","status":{"kind":"held"}})",
       "duplicate field `text`"},
      {"message from_name null", kMessage,
       R"({"msg_id":"x","at_ms":0,"from":"a","from_name":null,"to":"b","to_name":"B","text":"t","status":[0]})",
       "invalid type: null, expected a string"},
      {"message without status", kMessage, "{" MESSAGE_HEAD "}", "missing field `status`"},
      {"message array", kMessage, R"(["x",5,"a","A","b","B","t",null,["queued",9]])", "ok"},
      {"message array short", kMessage, R"(["x",5,"a","A","b","B","t",null])",
       "invalid length 8, expected struct BusMessage with 9 elements"},
      {"message array long", kMessage, R"(["x",5,"a","A","b","B","t",null,[1],1])",
       "invalid length 10, expected 9 elements in sequence"},
      {"message a number", kMessage, "5", "invalid type: integer `5`, expected struct BusMessage"},
  };
  return k;
}

TEST(CodecBus, EachBufferedValueReadsOrFailsWithItsText) {
  for (const auto& c : cases()) {
    EXPECT_EQ(c.read(c.text), c.expected) << c.name << "\n" << c.text;
  }
}

TEST(CodecBus, ReadValuesHoldWhatTheTextSays) {
  auto state = read_buffered<BusState>(
      R"({"mailboxes":[["m1","one","k",null,false,4,null,true,2]],"queue_max":9,)"
      R"("providers":[["p","P"]]})");
  ASSERT_TRUE(state) << state.error().message;
  ASSERT_EQ(state->mailboxes.size(), 1u);
  codec::BusMailbox m{"m1", "one", "k", std::nullopt, false, 4, std::nullopt, true, 2, std::nullopt,
                      std::nullopt};
  EXPECT_EQ(state->mailboxes[0], m);
  EXPECT_TRUE(state->asks.empty());
  EXPECT_EQ(state->queue_max, 9u);
  EXPECT_EQ(state->providers, (std::vector<codec::BusProvider>{{"p", "P", "", 0, std::nullopt, std::nullopt}}));

  auto ask = read_buffered<BusAsk>(R"({"kind":1,"session_type":"c","cwd":"/w",)" ASK_OWN "}");
  ASSERT_TRUE(ask);
  EXPECT_EQ(*ask, (BusAsk{"a1", "m1", "one", 1, 2, BusAskKind{BusAskKind::Spawn{"c", "/w", ""}}}));

  auto message = read_buffered<BusMessage>(R"(["x",5,"a","A","b","B","t",null,["queued",9]])");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->status, BusMessageStatus{BusMessageStatus::Queued{9}});
  EXPECT_EQ(message->re, std::nullopt);

  auto canceled = read_buffered<BusMessageStatus>(R"({"kind":3})");
  ASSERT_TRUE(canceled);
  EXPECT_EQ(*canceled, BusMessageStatus{BusMessageStatus::Canceled{}});
}

// A fault deep inside the bus view or a message fails the whole event, with
// the inner record's text.
TEST(CodecBus, AFaultInsideFailsTheWholeEvent) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string good_mailbox = "{" MAILBOX_HEAD MAILBOX_TAIL "}";
  const Row rows[] = {
      {"mailbox of three elements",
       R"({"ev":"bus_state","state":{"mailboxes":[["m1","one","claude"]],"queue_max":1}})",
       "invalid length 4, expected struct BusMailbox with 11 elements"},
      {"one bad mailbox among many",
       R"({"ev":"bus_state","state":{"mailboxes":[)" + good_mailbox + "," + good_mailbox +
           R"(,{"id":"m3"},)" + good_mailbox + R"(],"queue_max":1}})",
       "missing field `name`"},
      {"ask kind 3",
       R"({"ev":"bus_state","state":{"mailboxes":[],"asks":[{)" ASK_OWN R"(,"kind":3}],"queue_max":1}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"asks null", R"(["bus_state",{"mailboxes":[],"asks":null,"queue_max":1}])",
       "invalid type: null, expected a sequence"},
      {"state absent", R"({"ev":"bus_state"})", "missing field `state`"},
      {"from_name null",
       R"({"ev":"bus_message","message":{"msg_id":"x","at_ms":0,"from":"a","from_name":null,)"
       R"("to":"b","to_name":"B","text":"t","status":{"kind":"held"}}})",
       "invalid type: null, expected a string"},
      {"message array of eight", R"(["bus_message",["x",5,"a","A","b","B","t",null]])",
       "invalid length 8, expected struct BusMessage with 9 elements"},
      {"good", R"({"ev":"bus_state","state":{"mailboxes":[)" + good_mailbox + R"(],"queue_max":1}})", "ok"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome(codec::read_event(r.text)), r.expected) << r.name;
}

}  // namespace
