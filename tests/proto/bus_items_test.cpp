// The small records of the bus file: AskWhat, Sender, Via and Chain, read from
// a parsed value (the bus file) and from buffered content (an item being
// read), and written back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/bus_items.hpp"
#include "proto/json_content.hpp"

using namespace ombrel_proto;

namespace {

// Reads a T from the text parsed as a value tree: its written value form
// (compact, sorted keys), or the error message.
template <class T>
std::string via_tree(std::string_view text) {
  // This tree sorts an object's keys and keeps one value for each, so order and repeats are lost
  // before reading starts. Malformed text throws here, so the rows must be valid JSON.
  const auto tree = nlohmann::json::parse(text);
  json::TreeSource src(tree);
  T value{};
  // The message is returned in place of the JSON, so one expected string can stand for a success
  // or a fault.
  if (auto s = read_value(src, value); !s) return s.error().message;
  return to_value(value).dump();
}

// The same through buffered content, which keeps key order and repeats.
template <class T>
std::string via_content(std::string_view text) {
  json::Content content;
  // The prefix keeps a syntax error apart from a fault found while reading the value, which comes
  // back without it.
  if (auto s = json::parse_content(text, content); !s) return "parse: " + s.error().message;
  json::ContentSource src(content);
  T value{};
  if (auto s = read_value(src, value); !s) return s.error().message;
  return to_value(value).dump();
}

// The streamed form, with keys in the order the writer emits them. The value form sorts them
// instead: a message has "kind", "to", "text" here, but "kind", "text", "to" there.
template <class T>
std::string written(const T& value) {
  std::string out;
  json::Writer w(out);
  write(w, value);
  return out;
}

// `expect` is the sorted value form or, for a faulty text, the exact error message.
struct Row {
  std::string text;
  std::string expect;
};

}  // namespace

// Both readers must agree on each row, down to the wording of the message. A message's chain,
// level and no_always_allow may be missing, and are left out again when they hold their defaults.
// The fields of the other two kinds are required.
TEST(BusItems, AskWhatReadsWithDefaults) {
  // An unknown level such as "URG" falls back to norm and vanishes from the output, while null or
  // 3 is a fault. In the list form the kind comes first and the fields follow by position: a
  // message may stop after its text, as the rest has defaults. Lengths in the errors leave out the
  // kind, so ["message","mb-x"] counts as 1. A UUID may be given in capitals and comes out in
  // small letters.
  const Row rows[] = {
      {R"({"kind":"message","to":"mb-x","text":"t"})", R"({"kind":"message","text":"t","to":"mb-x"})"},
      {R"({"to":"mb-x","text":"t","kind":"message","chain":{"via":[]},"level":"norm","no_always_allow":false})",
       R"({"kind":"message","text":"t","to":"mb-x"})"},
      {R"({"kind":"message","to":"mb-x","text":"t","level":"URG"})", R"({"kind":"message","text":"t","to":"mb-x"})"},
      {R"({"kind":"message","to":"mb-x","text":"t","level":"hi","no_always_allow":true,"chain":{"via":["mb-a"],"counted":1}})",
       R"({"chain":{"counted":1,"via":["mb-a"]},"kind":"message","level":"hi","no_always_allow":true,"text":"t","to":"mb-x"})"},
      {R"(["message","mb-x","t"])", R"({"kind":"message","text":"t","to":"mb-x"})"},
      {R"({"kind":"spawn","session_type":"codex","cwd":"/w","why":"tests"})",
       R"({"cwd":"/w","kind":"spawn","session_type":"codex","why":"tests"})"},
      {R"({"kind":"end_session","session":"6F1C2D3E-0000-4000-8000-00000000000A","why":"done"})",
       R"({"kind":"end_session","session":"6f1c2d3e-0000-4000-8000-00000000000a","why":"done"})"},
      // Faults.
      {R"({"kind":"message","to":"mb-x","text":"t","level":null})", "invalid type: null, expected a string"},
      {R"({"kind":"message","to":"mb-x","text":"t","level":3})", "invalid type: integer `3`, expected a string"},
      {R"({"kind":"message","to":"mb-x","text":"t","no_always_allow":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"kind":"message","text":"t"})", "missing field `to`"},
      {R"({"to":"mb-x"})", "missing field `kind`"},
      {R"({"kind":"Message","to":"mb-x","text":"t"})",
       "unknown variant `Message`, expected one of `message`, `spawn`, `end_session`"},
      {R"({"kind":1,"to":"mb-x","text":"t"})", "invalid type: integer `1`, expected variant identifier"},
      {R"("message")", "invalid type: string \"message\", expected internally tagged enum AskWhat"},
      {R"(["spawn","codex","/w"])", "invalid length 2, expected struct variant AskWhat::Spawn with 3 elements"},
      {R"(["message","mb-x"])", "invalid length 1, expected struct variant AskWhat::Message with 5 elements"},
      {R"(["end_session","6f1c2d3e-0000-4000-8000-00000000000a"])",
       "invalid length 1, expected struct variant AskWhat::EndSession with 2 elements"},
      {R"({"kind":"end_session","session":5,"why":"w"})", "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"kind":"end_session","session":"abc","why":"w"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {R"({"kind":"spawn","session_type":"codex","cwd":"/w"})", "missing field `why`"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(via_tree<AskWhat>(row.text), row.expect) << row.text;
    EXPECT_EQ(via_content<AskWhat>(row.text), row.expect) << row.text;
  }
  // Order and repeats count only where the keys are kept as written.
  EXPECT_EQ(via_content<AskWhat>(R"({"kind":"spawn","kind":"spawn","session_type":"a","cwd":"/","why":""})"),
            "duplicate field `kind`");
  // A repeat is refused even when both values are equal, for ordinary fields as for the kind.
  EXPECT_EQ(via_content<AskWhat>(R"({"kind":"spawn","session_type":"a","cwd":"/","why":"","why":""})"),
            "duplicate field `why`");
}

TEST(BusItems, AskWhatWrittenForm) {
  // Defaults are not written: an empty chain, level norm and a false flag leave just three keys.
  AskWhat message{AskWhat::Message{"mb-x", "t", Chain{}, BusLevel::norm, false}};
  EXPECT_EQ(written(message), R"({"kind":"message","to":"mb-x","text":"t"})");
  // A chain of no party is left out, whatever it counted.
  message = AskWhat{AskWhat::Message{"mb-x", "t", Chain{{}, 3}, BusLevel::urg, true}};
  // The count of 3 is lost in writing, so this message would not read back equal. The round trip
  // below uses the next value of `message` instead.
  EXPECT_EQ(written(message), R"({"kind":"message","to":"mb-x","text":"t","level":"urg","no_always_allow":true})");
  // The level is written because lo is not the default; the false flag is still left out.
  message = AskWhat{AskWhat::Message{"mb-x", "t", Chain{{"mb-a", "pv-b"}, 2}, BusLevel::lo, false}};
  EXPECT_EQ(written(message),
            R"({"kind":"message","to":"mb-x","text":"t","chain":{"via":["mb-a","pv-b"],"counted":2},"level":"lo"})");
  EXPECT_EQ(written(AskWhat{AskWhat::Spawn{"codex", "/w", "why"}}),
            R"({"kind":"spawn","session_type":"codex","cwd":"/w","why":"why"})");
  const auto id = *Uuid::parse("6f1c2d3e-0000-4000-8000-00000000000a");
  // An empty `why` is written all the same, since reading requires the field.
  EXPECT_EQ(written(AskWhat{AskWhat::EndSession{id, ""}}),
            R"({"kind":"end_session","session":"6f1c2d3e-0000-4000-8000-00000000000a","why":""})");
  // What is written reads back the same.
  for (const auto& what : {message, AskWhat{AskWhat::EndSession{id, "w"}}}) {
    // Reads straight from text, a third way in beside the two helpers above.
    auto back = json::from_text<AskWhat>(written(what));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, what);
  }
}

// A sender is a kind with an id beside it. The host has none: its id may be missing or null, but a
// text there is a fault. The other two kinds need theirs.
TEST(BusItems, Sender) {
  // The kind may be a plain name or a map with that name as its single key and null as its value;
  // both come out as the plain name. Unknown keys such as "note" are skipped. The list form needs
  // exactly two elements, so the host must be ["host",null], and ["host"] fails with length 1.
  const Row rows[] = {
      {R"({"kind":"host"})", R"({"kind":"host"})"},
      {R"({"id":null,"kind":"host"})", R"({"kind":"host"})"},
      {R"(["host",null])", R"({"kind":"host"})"},
      {R"({"kind":{"host":null},"note":[1]})", R"({"kind":"host"})"},
      {R"({"kind":"mailbox","id":"mb-abc123"})", R"({"id":"mb-abc123","kind":"mailbox"})"},
      {R"({"id":"pv-x","kind":{"provider":null}})", R"({"id":"pv-x","kind":"provider"})"},
      {R"(["provider","pv-x"])", R"({"id":"pv-x","kind":"provider"})"},
      // Faults.
      {R"({"kind":"host","id":"mb-x"})", "invalid type: string \"mb-x\", expected unit variant Sender::Host"},
      {R"({"kind":"mailbox"})", "missing field `id`"},
      {R"({"id":"mb-x"})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":"mailbox","id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"Host"})", "unknown variant `Host`, expected one of `host`, `mailbox`, `provider`"},
      {R"({"kind":{"provider":1},"id":"pv-x"})", "invalid type: integer `1`, expected unit"},
      {R"({"kind":{"provider":null,"host":null}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":5})", "invalid type: integer `5`, expected string or map"},
      {R"("host")", "invalid type: string \"host\", expected adjacently tagged enum Sender"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Sender"},
      {R"(["host"])", "invalid length 1, expected adjacently tagged enum Sender"},
      // The list form takes the kind's name as a text only.
      {R"([{"mailbox":null},"mb-abc123"])", "invalid type: map, expected variant identifier"},
      {R"([1,"mb-abc123"])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["Mailbox","mb-abc123"])", "unknown variant `Mailbox`, expected one of `host`, `mailbox`, `provider`"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(via_tree<Sender>(row.text), row.expect) << row.text;
    EXPECT_EQ(via_content<Sender>(row.text), row.expect) << row.text;
  }
  // The length reported is that of the whole array, not the position of the first element too
  // many.
  EXPECT_EQ(via_tree<Sender>(R"(["host",null,1])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(via_content<Sender>(R"({"kind":"host","kind":"host"})"), "duplicate field `kind`");
  EXPECT_EQ(via_content<Sender>(R"({"id":"a","id":"b","kind":"mailbox"})"), "duplicate field `id`");
  // The second kind is refused as a repeat, though it differs from the first and an id stands
  // between them: neither the first nor the last one wins.
  EXPECT_EQ(via_content<Sender>(R"({"kind":"mailbox","id":"a","kind":"host"})"), "duplicate field `kind`");
  // The host is written without an id key, not with a null one. For the others the kind comes
  // before the id, whereas the value form sorts "id" first.
  EXPECT_EQ(written(Sender::host()), R"({"kind":"host"})");
  EXPECT_EQ(written(Sender::mailbox("mb-abc123")), R"({"kind":"mailbox","id":"mb-abc123"})");
  EXPECT_EQ(written(Sender::provider("pv-x")), R"({"kind":"provider","id":"pv-x"})");
}

// `Via` is a bare choice of two names, `Chain` a record whose fields both have defaults.
TEST(BusItems, ViaAndChain) {
  // As with the sender's kind, a name may also come as a single-key map holding null, and
  // {"sent":null} is written back as "sent". Names are matched with their case, so "TAKEN" is
  // unknown.
  const Row vias[] = {
      {R"("taken")", R"("taken")"},
      {R"({"sent":null})", R"("sent")"},
      {R"("TAKEN")", "unknown variant `TAKEN`, expected `sent` or `taken`"},
      {R"({"sent":null,"taken":null})", "invalid value: map, expected map with a single key"},
      {R"({"taken":1})", "invalid type: integer `1`, expected unit"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& row : vias) {
    EXPECT_EQ(via_tree<Via>(row.text), row.expect) << row.text;
    EXPECT_EQ(via_content<Via>(row.text), row.expect) << row.text;
  }
  // In the list form the outer array is the record and its first element is `via`:
  // [["mb-a","mb-b"]] names two parties and leaves `counted` at 0. The count is not checked
  // against the list, so 2 beside a single party is kept. It must be a whole number from 0 up: -1
  // is the right type with a bad value, 1.5 already the wrong type.
  const Row chains[] = {
      {R"({})", R"({"counted":0,"via":[]})"},
      {R"([])", R"({"counted":0,"via":[]})"},
      {R"([["mb-a","mb-b"]])", R"({"counted":0,"via":["mb-a","mb-b"]})"},
      {R"({"counted":2,"via":["mb-a"],"x":1})", R"({"counted":2,"via":["mb-a"]})"},
      {R"({"counted":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"counted":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"via":"mb-a"})", "invalid type: string \"mb-a\", expected a sequence"},
      {R"({"via":[1]})", "invalid type: integer `1`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct Chain"},
  };
  // These rows go through the tree reader alone, unlike the tables above.
  for (const auto& row : chains) EXPECT_EQ(via_tree<Chain>(row.text), row.expect) << row.text;
  // Two elements fill `via` and `counted`; the third has no field to go to and is refused, whereas
  // an unknown key in the map form is skipped.
  EXPECT_EQ(via_tree<Chain>(R"([[],0,1])"), "invalid length 3, expected fewer elements in array");
}
