// The records of the bus file: every form they read, the errors they give,
// and the value they write back (keys sorted, optional keys left out).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runner/bus/registry.hpp"
#include "records_support.hpp"

namespace ombrel_runner::bus::model {
namespace {

using records_test::tree_outcome;

// The outcome is matched as whole text, so an error case fixes the exact wording that the reader
// gives. An empty written beside "ok" checks the read alone.
struct Case {
  std::string text;
  std::string outcome;  // "ok" or the error
  std::string written;  // the value written back when it read ("" to skip)
};

// Reads each case through a parsed tree, as the bus file is read, and writes
// what it read back as the file would.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A fresh value for each case keeps fields set by an earlier case from passing as the result
    // of this one.
    T value{};
    // The lambda picks the overload of read_value by T, so one helper serves each record type that
    // has such an overload and a matching to_value.
    const auto outcome = tree_outcome<T>(
        c.text, [](json::Source& s, T& v) { return read_value(s, v); }, &value);
    // EXPECT rather than ASSERT lets the later cases run after a failure, and the streamed text
    // names the case that failed.
    EXPECT_EQ(outcome, c.outcome) << c.text;
    // This looks at the actual outcome, not the expected one. When a read fails unexpectedly, the
    // only report is the mismatch above, and a half-filled value is not written.
    if (outcome == "ok" && !c.written.empty()) {
      // The comparison is on exact text, so key order, spacing and left-out keys all count.
      EXPECT_EQ(to_value(value).dump(), c.written) << c.text;
    }
  }
}

// The members stand without braces so that each case can add its own. Retention is left out on
// purpose: mailbox("") is therefore the case for a missing required key.
constexpr std::string_view kMailboxHead = R"("id":"mb-a","name":"n","kind":"claude","durable":"d")";

// The added text must be empty or start with a comma, because it follows the last member of the
// head directly.
std::string mailbox(std::string_view more) { return "{" + std::string(kMailboxHead) + std::string(more) + "}"; }

// Retention has two spellings: a bare word for permanent and a map with exactly one key for hours.
// {"permanent":null} is also read, but is written back as the bare word. On writing, an absent
// agent and an empty list of turns are left out, while offline_since is kept even as null.
TEST(BusRecords, Mailbox) {
  // The text ends in a comma because retention sorts after offline_since and each case completes
  // it. A case with an agent can't use it: "agent" sorts before "durable", so that case spells out
  // the whole text.
  const std::string base = R"({"durable":"d","id":"mb-a","kind":"claude","name":"n","offline_since":null,)";
  // A number outside the range is an "invalid value", while a fraction is an "invalid type": hours
  // accepts 4294967295, refuses 4294967296 as a value and 1.5 as a type. In array form the
  // reported length is the index of the first required place that is missing, not the count given.
  // Three elements report length 4, since the place at index 3 may be absent and the one at index
  // 4 may not. Nine elements exceed the eight places and give the other length error.
  check<Mailbox>({
      {mailbox(R"(,"retention":"permanent")"), "ok", base + R"("retention":"permanent"})"},
      {mailbox(R"(,"retention":"permanent","turns":[],"agent":null,"offline_since":null)"), "ok",
       base + R"("retention":"permanent"})"},
      {mailbox(R"(,"retention":{"permanent":null},"agent":"codex","offline_since":7,"note":1)"), "ok",
       R"({"agent":"codex","durable":"d","id":"mb-a","kind":"claude","name":"n","offline_since":7,)"
       R"("retention":"permanent"})"},
      {mailbox(R"(,"retention":{"hours":48},"turns":[{"id":"m-1","next":{"via":["mb-b"],"counted":1}},["m-2",[]]])"),
       "ok",
       base + R"("retention":{"hours":48},"turns":[{"id":"m-1","next":{"counted":1,"via":["mb-b"]}},)"
              R"({"id":"m-2","next":{"counted":0,"via":[]}}]})"},
      {mailbox(R"(,"retention":{"hours":4294967295})"), "ok", ""},
      // retention forms
      {mailbox(R"(,"retention":"hours")"), "invalid type: unit variant, expected newtype variant", ""},
      {mailbox(R"(,"retention":{"hours":4294967296})"), "invalid value: integer `4294967296`, expected u32", ""},
      {mailbox(R"(,"retention":{"hours":-1})"), "invalid value: integer `-1`, expected u32", ""},
      {mailbox(R"(,"retention":{"hours":1.5})"), "invalid type: floating point `1.5`, expected u32", ""},
      {mailbox(R"(,"retention":{"hours":null})"), "invalid type: null, expected u32", ""},
      {mailbox(R"(,"retention":{"permanent":{}})"), "invalid type: map, expected unit", ""},
      {mailbox(R"(,"retention":{"permanent":1})"), "invalid type: integer `1`, expected unit", ""},
      {mailbox(R"(,"retention":{"hours":1,"permanent":null})"), "invalid value: map, expected map with a single key",
       ""},
      {mailbox(R"(,"retention":{})"), "invalid value: map, expected map with a single key", ""},
      {mailbox(R"(,"retention":5)"), "invalid type: integer `5`, expected string or map", ""},
      {mailbox(R"(,"retention":"weeks")"), "unknown variant `weeks`, expected `hours` or `permanent`", ""},
      // fields
      {R"({"id":"mb-a","name":"n","kind":"k","retention":"permanent"})", "missing field `durable`", ""},
      {mailbox(""), "missing field `retention`", ""},
      {mailbox(R"(,"retention":"permanent","offline_since":-1)"), "invalid value: integer `-1`, expected u64", ""},
      {mailbox(R"(,"retention":"permanent","offline_since":1.5)"), "invalid type: floating point `1.5`, expected u64",
       ""},
      {mailbox(R"(,"retention":"permanent","agent":3)"), "invalid type: integer `3`, expected a string", ""},
      {R"({"id":5})", "invalid type: integer `5`, expected a string", ""},
      {mailbox(R"(,"retention":"permanent","turns":{})"), "invalid type: map, expected a sequence", ""},
      {mailbox(R"(,"retention":"permanent","turns":[{"id":"m-1"}])"), "missing field `next`", ""},
      {mailbox(R"(,"retention":"permanent","turns":[["m-1"]])"),
       "invalid length 1, expected struct Turn with 2 elements", ""},
      {mailbox(R"(,"retention":"permanent","turns":[["m-1",[],3]])"),
       "invalid length 3, expected fewer elements in array", ""},
      {mailbox(R"(,"retention":"permanent","turns":[5])"), "invalid type: integer `5`, expected struct Turn", ""},
      // array forms
      {R"(["mb-a","n","claude",null,"d",null,"permanent"])", "ok", base + R"("retention":"permanent"})"},
      {R"(["mb-a","n","claude",null,"d",null,"permanent",[]])", "ok", ""},
      {R"(["mb-a","n","claude",null,"d",null])", "invalid length 6, expected struct Mailbox with 8 elements", ""},
      {R"(["mb-a","n","claude"])", "invalid length 4, expected struct Mailbox with 8 elements", ""},
      {R"(["mb-a","n"])", "invalid length 2, expected struct Mailbox with 8 elements", ""},
      {R"(["mb-a","n","claude",null,"d",null,"permanent",[],1])", "invalid length 9, expected fewer elements in array",
       ""},
      {R"("mb-a")", "invalid type: string \"mb-a\", expected struct Mailbox", ""},
  });
}

// The mailbox cases above hold at most two turns, so this one shows that a longer list is read
// whole.
TEST(BusRecords, TwentyTurnsReadInFull) {
  std::string turns;
  // The comma goes before each item but the first, as a leading or trailing one would not be valid
  // JSON.
  for (int i = 0; i < 20; ++i)
    turns += std::string(i ? "," : "") + R"({"id":"m-)" + std::to_string(i) + R"(","next":{}})";
  Mailbox m;
  // ASSERT ends the test here, since the checks on the turns mean nothing after a failed read.
  ASSERT_EQ(tree_outcome<Mailbox>(
                mailbox(R"(,"retention":"permanent","turns":[)" + turns + "]"),
                [](json::Source& s, Mailbox& v) { return read_value(s, v); }, &m),
            "ok");
  EXPECT_EQ(m.turns.size(), 20u);
  // The last id shows that the order is kept: twenty turns numbered from 0 end in m-19.
  EXPECT_EQ(m.turns.back().id, "m-19");
}

// The expiry is the offline time plus the hours in milliseconds. A mailbox that is not offline has
// none, and neither has a permanent one. A sum too large for 64 bits stops at the maximum instead
// of wrapping round to an early time.
TEST(BusRecords, ExpiryOfOfflineMailboxes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // This local type hides the Case of the records within the test.
  struct Case {
    std::optional<std::uint64_t> offline_since;
    Retention retention;
    std::optional<std::uint64_t> expires;
  };
  // One hour is 3,600,000 ms, so 1000 with 24 hours gives 86,401,000, and zero hours gives the
  // offline time itself. The largest hour count gives 15,461,882,262,000,000, which needs a 64-bit
  // product. From kMax - 10, one more hour would wrap to 3,599,989, so kMax is expected.
  const Case cases[] = {
      {std::nullopt, Retention::of_hours(24), std::nullopt},
      {5, Retention::permanent(), std::nullopt},
      {1000, Retention::of_hours(0), 1000},
      {1000, Retention::of_hours(24), 1000 + 24 * 3'600'000ull},
      {0, Retention::of_hours(4294967295u), 4294967295ull * 3'600'000ull},
      {kMax - 10, Retention::of_hours(1), kMax},
      {kMax, Retention::of_hours(4294967295u), kMax},
  };
  // Only the two fields that matter here are set; the rest of the mailbox keeps its defaults.
  for (const auto& c : cases) {
    Mailbox m;
    m.offline_since = c.offline_since;
    m.retention = c.retention;
    EXPECT_EQ(expires_at_ms(m), c.expires);
  }
}

// These four members are enough for a message to read, so a case that adds nothing gives the
// smallest valid one.
constexpr std::string_view kQueuedHead = R"("id":"m-1","from":{"kind":"host"},"text":"hi","at":5)";
// The added text follows the rule of mailbox() above. It may also repeat a key of the head, as the
// case with a second "at" does.
std::string queued(std::string_view more) { return "{" + std::string(kQueuedHead) + std::string(more) + "}"; }

// Optional members equal to their defaults are left out on writing, so spelling them all out gives
// the same text as leaving them out. The level is lenient about unknown words and strict about
// type: "URG" and "" both read as the default, but 3 and null are errors.
TEST(BusRecords, Queued) {
  // This is the expected text for each form that carries nothing beyond the defaults, whether it
  // came as a map or as an array.
  const std::string minimal = R"({"at":5,"from":{"kind":"host"},"id":"m-1","text":"hi"})";
  // A retry is written in full once one of its numbers is not zero: refused 0, not_before 0 and
  // since 7 keeps all three. Its since may be missing and becomes 0, but refused may not. The
  // number 1e3 is refused although it is whole, because the parse makes it a floating point value.
  // As an array, four elements suffice of nine places, and a tenth is an error.
  check<Queued>({
      {queued(""), "ok", minimal},
      {queued(R"(,"chain":{},"quiet":false,"retry":{"refused":0,"not_before":0},"level":"norm","coming_up":false)"),
       "ok", minimal},
      {queued(R"(,"level":"URG")"), "ok", minimal},
      {queued(R"(,"level":"")"), "ok", minimal},
      {queued(R"(,"level":"urg","quiet":true,"coming_up":true,"chain":[["mb-b"]],"extra":[1,{}])"), "ok",
       R"({"at":5,"chain":{"counted":0,"via":["mb-b"]},"coming_up":true,"from":{"kind":"host"},"id":"m-1",)"
       R"("level":"urg","quiet":true,"text":"hi"})"},
      {queued(R"(,"level":3)"), "invalid type: integer `3`, expected a string", ""},
      {queued(R"(,"level":null)"), "invalid type: null, expected a string", ""},
      {R"({"id":"m-1","from":{"kind":"host"},"text":"hi"})", "missing field `at`", ""},
      {queued(R"(,"at":6)"), "ok", ""},  // a repeated key is settled by the parse: the last wins
      // retry
      {queued(R"(,"retry":{"refused":1,"not_before":2})"), "ok",
       R"({"at":5,"from":{"kind":"host"},"id":"m-1","retry":{"not_before":2,"refused":1,"since":0},"text":"hi"})"},
      {queued(R"(,"retry":{"refused":0,"not_before":0,"since":7})"), "ok",
       R"({"at":5,"from":{"kind":"host"},"id":"m-1","retry":{"not_before":0,"refused":0,"since":7},"text":"hi"})"},
      {queued(R"(,"retry":{"not_before":2})"), "missing field `refused`", ""},
      {queued(R"(,"retry":{"refused":4294967296,"not_before":2})"), "invalid value: integer `4294967296`, expected u32",
       ""},
      {queued(R"(,"retry":{"refused":-1,"not_before":2})"), "invalid value: integer `-1`, expected u32", ""},
      {queued(R"(,"retry":[1])"), "invalid length 1, expected struct Retry with 3 elements", ""},
      {queued(R"(,"retry":"x")"), "invalid type: string \"x\", expected struct Retry", ""},
      {queued(R"(,"at":-5)"), "invalid value: integer `-5`, expected u64", ""},
      {queued(R"(,"at":1e3)"), "invalid type: floating point `1000.0`, expected u64", ""},
      // the sender and chain inside
      {R"({"id":"m","from":{"id":"mb-b","kind":"mailbox"},"text":"t","at":1})", "ok",
       R"({"at":1,"from":{"id":"mb-b","kind":"mailbox"},"id":"m","text":"t"})"},
      {R"({"id":"m","from":{"kind":"mailbox"},"text":"t","at":1})", "missing field `id`", ""},
      {R"({"id":"m","from":["provider","pv-x"],"text":"t","at":1})", "ok",
       R"({"at":1,"from":{"id":"pv-x","kind":"provider"},"id":"m","text":"t"})"},
      {R"({"id":"m","from":{"kind":"host","id":"x"},"text":"t","at":1})",
       "invalid type: string \"x\", expected unit variant Sender::Host", ""},
      {queued(R"(,"chain":{"counted":-1})"), "invalid value: integer `-1`, expected u64", ""},
      {queued(R"(,"chain":{"counted":1.5})"), "invalid type: floating point `1.5`, expected u64", ""},
      // array forms
      {R"(["m-1",{"kind":"host"},"hi",5])", "ok", minimal},
      {R"(["m-1",{"kind":"host"},"hi"])", "invalid length 3, expected struct Queued with 9 elements", ""},
      {R"(["m-1",{"kind":"host"},"hi",5,{},false,{"refused":0,"not_before":0},"lo",false,1])",
       "invalid length 10, expected fewer elements in array", ""},
      {"true", "invalid type: boolean `true`, expected struct Queued", ""},
  });
}

// The owner is required, while whole may be absent and is left out when false. Absent and null
// differ here: a null whole is an error, unlike a null agent in a mailbox.
TEST(BusRecords, Pending) {
  // A complete message is spliced into each case, so that the errors come from the members around
  // it.
  const std::string q = queued("");
  // The stage reads as a bare word or as a map with one key and a null value. {"taken":null} is
  // written back as "taken", and two keys in that map are an error even though both are known.
  check<Pending>({
      {R"({"q":)" + q + R"(,"stage":"sent","since":3,"owner":"o"})", "ok",
       R"({"owner":"o","q":{"at":5,"from":{"kind":"host"},"id":"m-1","text":"hi"},"since":3,"stage":"sent"})"},
      {R"({"q":)" + q + R"(,"stage":{"taken":null},"since":3,"owner":"o","whole":true})", "ok",
       R"({"owner":"o","q":{"at":5,"from":{"kind":"host"},"id":"m-1","text":"hi"},"since":3,"stage":"taken","whole":true})"},
      {R"({"q":)" + q + R"(,"stage":"sent","since":3,"owner":"o","whole":null})",
       "invalid type: null, expected a boolean", ""},
      {R"({"q":)" + q + R"(,"stage":"gone","since":3,"owner":"o"})",
       "unknown variant `gone`, expected `sent` or `taken`", ""},
      {R"({"q":)" + q + R"(,"stage":{"taken":null,"sent":null},"since":3,"owner":"o"})",
       "invalid value: map, expected map with a single key", ""},
      {R"({"q":)" + q + R"(,"stage":"sent","since":3})", "missing field `owner`", ""},
      {"[" + q + R"(,"sent",3,"o"])", "ok", ""},
      {"[" + q + R"(,"sent",3])", "invalid length 3, expected struct Pending with 5 elements", ""},
  });
}

// These readers are strict: one bad item fails the whole map. Dropping single items is left to the
// loading of the bus file.
TEST(BusRecords, QueuesAndPendingMaps) {
  // Queues are read by a function with its own name, not by an overload of read_value, so check()
  // can't be used.
  auto read = [](json::Source& s, Queues& v) { return read_queues(s, v); };
  Queues queues;
  EXPECT_EQ(tree_outcome<Queues>(R"({"mb-a":[],"mb-b":[)" + queued("") + "]}", read, &queues), "ok");
  // The size must be checked before the lookup below, because operator[] would add a missing
  // "mb-a" with an empty list and hide the loss.
  EXPECT_EQ(queues.size(), 2u);
  EXPECT_TRUE(queues["mb-a"].empty());
  // Without a target pointer only the outcome is returned, which is enough for the error cases.
  EXPECT_EQ(tree_outcome<Queues>(R"({"mb-a":{}})", read), "invalid type: map, expected a sequence");
  EXPECT_EQ(tree_outcome<Queues>(R"([])", read), "invalid type: sequence, expected a map");
  EXPECT_EQ(tree_outcome<Queues>(R"({"mb-a":[{"id":"m"}]})", read), "missing field `from`");
}

// The member "kind" sits among the other members of what and chooses the variant, wherever it
// stands in the map. In array form it comes first, followed by the fields of that variant. Variant
// names are matched exactly, so "Spawn" is unknown.
TEST(BusRecords, Asks) {
  // This is the plain form, which is also the one written back. The same value in braces is
  // accepted on reading.
  constexpr std::string_view uuid = "0190a7a4-1b2c-7d3e-8f40-5a6b7c8d9e0f";
  // The tag is not counted in array lengths: ["spawn","t"] reports length 1 of 3. An unknown level
  // such as "high" falls back to the default and is left out on writing, while "hi" is kept. The
  // first bad value ends the read, so with at -9 and an empty what the error speaks of the number.
  // The position in the UUID error counts from 1, which puts the "n" of "nope" at 1.
  check<Ask>({
      {R"({"id":"a-1","from":"mb-a","at":9,"what":{"kind":"spawn","session_type":"claude","cwd":"/w","why":"r"}})",
       "ok",
       R"({"at":9,"from":"mb-a","id":"a-1","what":{"cwd":"/w","kind":"spawn","session_type":"claude","why":"r"}})"},
      {R"({"id":"m-1","from":"mb-a","at":9,"what":{"kind":"message","to":"host","text":"t"}})", "ok",
       R"({"at":9,"from":"mb-a","id":"m-1","what":{"kind":"message","text":"t","to":"host"}})"},
      {R"({"id":"m-1","from":"mb-a","at":9,"what":{"kind":"message","to":"host","text":"t","level":"high"}})", "ok",
       R"({"at":9,"from":"mb-a","id":"m-1","what":{"kind":"message","text":"t","to":"host"}})"},
      {R"({"id":"m-1","from":"mb-a","at":9,"what":{"kind":"message","to":"h","text":"t","level":"hi",)"
       R"("chain":{"via":["mb-b"]},"no_always_allow":true}})",
       "ok",
       R"({"at":9,"from":"mb-a","id":"m-1","what":{"chain":{"counted":0,"via":["mb-b"]},"kind":"message",)"
       R"("level":"hi","no_always_allow":true,"text":"t","to":"h"}})"},
      {R"({"id":"a","from":"mb-a","at":9,"what":["end_session",")" + std::string(uuid) + R"(","bye"]})", "ok",
       R"({"at":9,"from":"mb-a","id":"a","what":{"kind":"end_session","session":")" + std::string(uuid) +
           R"(","why":"bye"}})"},
      {R"({"id":"a","from":"mb-a","at":9,"what":{"why":"bye","session":"{)" + std::string(uuid) +
           R"(}","kind":"end_session"}})",
       "ok", ""},
      {R"({"id":"a","from":"mb-a","at":9,"what":{"kind":"end_session","session":"nope","why":"x"}})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1",
       ""},
      {R"({"id":"a","from":"mb-a","at":9,"what":{"kind":"end_session","session":5,"why":"x"}})",
       "invalid type: integer `5`, expected a formatted UUID string", ""},
      {R"({"id":"a","from":"mb-a","at":9,"what":["spawn","t","f","r"]})", "ok", ""},
      {R"({"id":"a","from":"mb-a","at":9,"what":["spawn","t"]})",
       "invalid length 1, expected struct variant AskWhat::Spawn with 3 elements", ""},
      {R"({"id":"a","from":"mb-a","at":9,"what":"spawn"})",
       "invalid type: string \"spawn\", expected internally tagged enum AskWhat", ""},
      {R"({"id":"a","from":"mb-a","at":9,"what":{"kind":"Spawn"}})",
       "unknown variant `Spawn`, expected one of `message`, `spawn`, `end_session`", ""},
      {R"({"id":"a","from":"mb-a","at":9,"what":{"session_type":"t"}})", "missing field `kind`", ""},
      {R"({"id":"a","from":{},"at":9,"what":{"kind":"spawn"}})", "invalid type: map, expected a string", ""},
      {R"({"id":"a","from":"mb-a","at":-9,"what":{}})", "invalid value: integer `-9`, expected u64", ""},
      {R"({"id":"a","from":"mb-a","what":{"kind":"spawn","session_type":"t","cwd":"c","why":"w"}})",
       "missing field `at`", ""},
      {R"(["a","mb-a",9,{"kind":"spawn","session_type":"t","cwd":"c","why":"w"}])", "ok", ""},
      {R"(["a","mb-a",9])", "invalid length 3, expected struct Ask with 4 elements", ""},
      {R"(["a","mb-a",9,{"kind":"spawn","session_type":"t","cwd":"c","why":"w"},1])",
       "invalid length 5, expected fewer elements in array", ""},
      {"null", "invalid type: null, expected struct Ask", ""},
  });
}

// Maps and arrays treat extras differently: a needless reason beside "delivered" is ignored in a
// map, but a second element in the array is an error. A null expiry equals an absent one and is
// not written. An empty reason is still a reason and is written.
TEST(BusRecords, UserLogStatuses) {
  auto read = [](json::Source& s, BusMessageStatus& v) { return read_bus_message_status(s, v); };
  struct StatusCase {
    std::string text, outcome, written;
  };
  // The tag is again left out of the length, so ["failed"] has length 0 where 1 is needed. The
  // near spelling "cancelled" is refused, and the error lists the accepted names.
  const StatusCase cases[] = {
      {R"({"kind":"queued"})", "ok", R"({"kind":"queued"})"},
      {R"({"kind":"queued","expires_at_ms":null})", "ok", R"({"kind":"queued"})"},
      {R"({"kind":"queued","expires_at_ms":9})", "ok", R"({"expires_at_ms":9,"kind":"queued"})"},
      {R"({"kind":"queued","expires_at_ms":-9})", "invalid value: integer `-9`, expected u64", ""},
      {R"({"kind":"failed","reason":""})", "ok", R"({"kind":"failed","reason":""})"},
      {R"({"kind":"failed"})", "missing field `reason`", ""},
      {R"(["failed"])", "invalid length 0, expected struct variant BusMessageStatus::Failed with 1 element", ""},
      {R"({"kind":"delivered","reason":"x"})", "ok", R"({"kind":"delivered"})"},
      {R"(["delivered","x"])", "invalid length 1, expected 0 elements in sequence", ""},
      {R"(["held"])", "ok", R"({"kind":"held"})"},
      {R"({"kind":"cancelled"})",
       "unknown variant `cancelled`, expected one of `delivered`, `queued`, `taken`, `canceled`, `expired`, "
       "`held`, `failed`",
       ""},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier", ""},
      {R"("queued")", "invalid type: string \"queued\", expected internally tagged enum BusMessageStatus", ""},
      {R"([])", "missing field `kind`", ""},
  };
  for (const auto& c : cases) {
    BusMessageStatus status;
    EXPECT_EQ(tree_outcome<BusMessageStatus>(c.text, read, &status), c.outcome) << c.text;
    // This goes by the expected outcome, so each "ok" case needs its written text. An unexpected
    // read error is reported here a second time, as a mismatch of the written text.
    if (c.outcome == "ok") {
      EXPECT_EQ(to_value(status).dump(), c.written) << c.text;
    }
  }
  auto read_message = [](json::Source& s, BusMessage& v) { return read_bus_message(s, v); };
  BusMessage m;
  // The entry has eight members of the nine that the array form counts. The absent one is optional
  // and does not appear in the written text.
  const std::string entry =
      R"({"msg_id":"m-1","at_ms":4,"from":"host","from_name":"you","to":"mb-a","to_name":"a","text":"t",)"
      R"("status":{"kind":"taken"}})";
  // The write-back below needs a filled message, so a failed read ends the test.
  ASSERT_EQ(tree_outcome<BusMessage>(entry, read_message, &m), "ok");
  EXPECT_EQ(to_value(m).dump(),
            R"({"at_ms":4,"from":"host","from_name":"you","msg_id":"m-1","status":{"kind":"taken"},"text":"t",)"
            R"("to":"mb-a","to_name":"a"})");
  EXPECT_EQ(tree_outcome<BusMessage>(R"({"msg_id":"m"})", read_message), "missing field `at_ms`");
  EXPECT_EQ(tree_outcome<BusMessage>(R"(["m",1])", read_message),
            "invalid length 2, expected struct BusMessage with 9 elements");
}

// The chain of a held line may be absent on reading but is written even when empty, unlike the
// chain of a queued message.
TEST(BusRecords, HeldLinesAndRetired) {
  check<Line>({
      {R"({"id":"m-1","text":"t"})", "ok", R"({"chain":{"counted":0,"via":[]},"id":"m-1","text":"t"})"},
      {R"(["m-1","t"])", "ok", ""},
      {R"(["m-1"])", "invalid length 1, expected struct Line with 3 elements", ""},
      {R"(["m-1","t",{},4])", "invalid length 4, expected fewer elements in array", ""},
      {R"({"id":"m-1"})", "missing field `text`", ""},
      {R"({"id":"m-1","text":7})", "invalid type: integer `7`, expected a string", ""},
      {"7", "invalid type: integer `7`, expected struct Line", ""},
  });
  // Both members are required, so there is no shorter array form. The unknown "x" is skipped and
  // does not come back on writing.
  check<Retired>({
      {R"({"id":"mb-a","at":3,"x":1})", "ok", R"({"at":3,"id":"mb-a"})"},
      {R"({"id":"mb-a","at":-3})", "invalid value: integer `-3`, expected u64", ""},
      {R"({"at":3})", "missing field `id`", ""},
      {R"(["mb-a"])", "invalid length 1, expected struct Retired with 2 elements", ""},
      {R"(["mb-a",1,2])", "invalid length 3, expected fewer elements in array", ""},
      {R"("mb-a")", "invalid type: string \"mb-a\", expected struct Retired", ""},
  });
  auto read_held = [](json::Source& s, HeldLines& v) { return read_lines(s, v); };
  EXPECT_EQ(tree_outcome<HeldLines>(R"([])", read_held), "invalid type: sequence, expected a map");
  EXPECT_EQ(tree_outcome<HeldLines>(R"({"mb-a":{}})", read_held), "invalid type: map, expected a sequence");
  // The lines use the short array form without a chain, and seven are more than the other cases
  // hold.
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += std::string(i ? "," : "") + R"(["l","t"])";
  HeldLines held;
  ASSERT_EQ(tree_outcome<HeldLines>(R"({"mb-a":[)" + seven + "]}", read_held, &held), "ok");
  // A missing key would give a new empty list here, so the count of 7 also shows that "mb-a" was
  // read.
  EXPECT_EQ(held["mb-a"].size(), 7u);
}

// Only the mailboxes are required. Asks, host, names_v, queues and retired are written even when
// empty or 0, but lines and pending only when they hold a key. A pending map whose one list is
// empty still has a key, so it stays.
TEST(BusRecords, Registry) {
  // In array form the mailboxes come first, so [[]] is a complete registry with no mailboxes, and
  // [] has none of its required places.
  check<Registry>({
      {R"({"mailboxes":[]})", "ok", R"({"asks":[],"host":[],"mailboxes":[],"names_v":0,"queues":{},"retired":{}})"},
      {R"({"mailboxes":[],"pending":{"mb-a":[]},"lines":{"mb-a":[["l","t"]]},"names_v":3,"future":{}})", "ok",
       R"({"asks":[],"host":[],"lines":{"mb-a":[{"chain":{"counted":0,"via":[]},"id":"l","text":"t"}]},)"
       R"("mailboxes":[],"names_v":3,"pending":{"mb-a":[]},"queues":{},"retired":{}})"},
      {R"({"queues":{}})", "missing field `mailboxes`", ""},
      {R"({"mailboxes":[],"names_v":-1})", "invalid value: integer `-1`, expected u32", ""},
      {R"({"mailboxes":[],"queues":[]})", "invalid type: sequence, expected a map", ""},
      {R"({"mailboxes":[],"host":[{"msg_id":"m"}]})", "missing field `at_ms`", ""},
      {R"([[]])", "ok", ""},
      {"[]", "invalid length 0, expected struct Registry with 8 elements", ""},
  });
}

// This checks a map at a size far beyond the other cases.
TEST(BusRecords, ManyRetiredReadInFull) {
  std::string retired;
  for (int i = 0; i < 1500; ++i) {
    // The keys k0 to k1499 differ while the ids inside are all the same, so entries must be kept
    // by key and not by id.
    retired += std::string(i ? "," : "") + "\"k" + std::to_string(i) + R"(":{"id":"mb-x","at":1})";
  }
  Registry r;
  ASSERT_EQ(tree_outcome<Registry>(R"({"mailboxes":[],"retired":{)" + retired + "}}",
                                   [](json::Source& s, Registry& v) { return read_value(s, v); }, &r),
            "ok");
  // A lower count would mean that entries were lost or merged during the read.
  EXPECT_EQ(r.retired.size(), 1500u);
}

}  // namespace
}  // namespace ombrel_runner::bus::model
