// Round trips through the runner's own writers: every kind of event that
// ombrel_proto::write_event writes, the bus kinds with full and with empty
// content, reads back into the hub's values that stand for the same thing.
// Each text is also read with its optional members given as null or left
// out (edits made with nlohmann's ordered tree), and with an unknown member
// put twice into every object.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub/codec_support.hpp"
#include "proto/event.hpp"

using namespace codec_test;
namespace p = ombrel_proto;
using codec::Event;

namespace {

// ---- the hub's value for a runner value ----

codec::Size hub(const p::Size& s) { return {s.cols, s.rows}; }

codec::ViewInfo hub(const p::ViewInfo& v) {
  // Filled by position, so this list must follow the member order of the hub's struct.
  return {v.view_id, v.label, v.kind, v.access, hub(v.size), v.is_size_owner};
}

codec::BusMailbox hub(const p::BusMailbox& m) {
  // Converted apart from the rest because the two optionals hold different struct types; an empty
  // one stays empty.
  std::optional<codec::BusUrgent> urgent;
  if (m.urgent) urgent = codec::BusUrgent{m.urgent->from, m.urgent->from_name, m.urgent->at_ms};
  // `online()` is a call on the runner's side but a plain member on the hub's. It has no slot of
  // its own in the rows of `full_bus`, so the expected flag comes from whatever the runner's value
  // answers.
  return {m.id, m.name, m.kind, m.session_id, m.online(), m.offline_since_ms, m.expires_at_ms,
          m.permanent, m.queued, urgent, m.cannot_send};
}

codec::BusAsk hub(const p::BusAsk& a) {
  // The trailing braces leave the kind at its default until one of the branches below replaces it.
  codec::BusAsk out{a.ask_id, a.from, a.from_name, a.at_ms, a.expires_at_ms, {}};
  if (const auto* s = std::get_if<p::BusAsk::Spawn>(&a.what)) {
    out.kind.value = codec::BusAskKind::Spawn{s->session_type, s->cwd, s->why};
  } else if (const auto* e = std::get_if<p::BusAsk::EndSession>(&a.what)) {
    out.kind.value = codec::BusAskKind::EndSession{e->session_id, e->why};
  } else {
    // The last alternative is taken without a test. If the runner's variant gains another one,
    // `std::get` throws here rather than passing it off as a message.
    const auto& m = std::get<p::BusAsk::Message>(a.what);
    out.kind.value =
        codec::BusAskKind::Message{m.to, m.to_name, m.text, m.from_provider, m.no_always_allow};
  }
  return out;
}

codec::BusProvider hub(const p::BusProvider& v) {
  return {v.id, v.name, v.description, v.max_per_hour, v.connected, v.replaced_at_ms};
}

codec::BusState hub(const p::BusState& s) {
  // Lists keep their order, which the comparison with the read value relies on.
  codec::BusState out;
  out.queue_max = s.queue_max;
  for (const auto& m : s.mailboxes) out.mailboxes.push_back(hub(m));
  for (const auto& a : s.asks) out.asks.push_back(hub(a));
  for (const auto& v : s.providers) out.providers.push_back(hub(v));
  return out;
}

codec::BusMessageStatus hub(const p::BusMessageStatus& s) {
  using S = codec::BusMessageStatus;
  // `kind()` must name the alternative that `value` holds, since `std::get` throws on a mismatch.
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new kind.
  switch (s.kind()) {
    case p::BusMessageStatus::Kind::Delivered: return {S::Delivered{}};
    case p::BusMessageStatus::Kind::Queued:
      return {S::Queued{std::get<p::BusMessageStatus::Queued>(s.value).expires_at_ms}};
    case p::BusMessageStatus::Kind::Taken: return {S::Taken{}};
    case p::BusMessageStatus::Kind::Canceled: return {S::Canceled{}};
    case p::BusMessageStatus::Kind::Expired: return {S::Expired{}};
    case p::BusMessageStatus::Kind::Held: return {S::Held{}};
    case p::BusMessageStatus::Kind::Failed:
      return {S::Failed{std::get<p::BusMessageStatus::Failed>(s.value).reason}};
  }
  return {};
}

codec::BusMessage hub(const p::BusMessage& m) {
  return {m.msg_id, m.at_ms, m.from, m.from_name, m.to, m.to_name, m.text, m.re, hub(m.status)};
}

codec::BusDenied hub(const p::BusDenied& d) {
  return {d.at_ms, d.from, d.to, d.direction, d.reason, d.count};
}

// The runner's event times are signed and the hub's unsigned. A negative one would wrap, -1
// becoming 18446744073709551615, so the rows below use times of zero or more.
std::uint64_t time(std::int64_t t) { return static_cast<std::uint64_t>(t); }

// One overload for each alternative of the runner's event. `std::visit` must be able to call it
// with all of them, so a new kind of event does not compile until it has its overload here.
struct ToHub {
  Event operator()(const p::Event::Status& e) const {
    return {Event::Status{e.session_id, e.state, e.actor, e.starting}};
  }
  Event operator()(const p::Event::Exit& e) const { return {Event::Exit{e.session_id, e.code}}; }
  Event operator()(const p::Event::Title& e) const { return {Event::Title{e.session_id, e.title}}; }
  Event operator()(const p::Event::Presence& e) const {
    Event::Presence out{e.session_id, {}, hub(e.effective_size)};
    for (const auto& v : e.views) out.views.push_back(hub(v));
    return {out};
  }
  Event operator()(const p::Event::ResizeApplied& e) const {
    return {Event::ResizeApplied{e.session_id, hub(e.effective_size)}};
  }
  Event operator()(const p::Event::SeqGap& e) const {
    return {Event::SeqGap{e.session_id, e.expected, e.got}};
  }
  Event operator()(const p::Event::CursorVisibility& e) const {
    return {Event::CursorVisibility{e.session_id, e.visible}};
  }
  Event operator()(const p::Event::Mute& e) const { return {Event::Mute{e.session_id, e.muted}}; }
  Event operator()(const p::Event::Unread& e) const {
    return {Event::Unread{e.session_id, e.unread, time(e.unread_since), time(e.now_ms), e.quiet}};
  }
  Event operator()(const p::Event::Activity& e) const {
    return {Event::Activity{e.session_id, time(e.last_ts), time(e.now_ms)}};
  }
  Event operator()(const p::Event::Context& e) const {
    // Fifteen values by position, with neighbours such as `model` and `window_source` both text.
    // Swapping those two would still compile and show up only as a failed comparison in the
    // "context full" row.
    return {Event::Context{e.session_id, e.used_tokens, e.window_tokens, time(e.at), e.model,
                           e.window_source, e.compact_tokens, time(e.cache_at_ms), e.cache_ttl_s,
                           time(e.now_ms), e.compact_at_percent, e.compact_at_source, e.bg_tasks,
                           e.agents, e.forks}};
  }
  Event operator()(const p::Event::Bell& e) const { return {Event::Bell{e.session_id}}; }
  Event operator()(const p::Event::Notify& e) const {
    return {Event::Notify{e.session_id, e.text}};
  }
  Event operator()(const p::Event::BusState& e) const { return {Event::BusState{hub(e.state)}}; }
  Event operator()(const p::Event::BusMessage& e) const {
    return {Event::BusMessage{hub(e.message)}};
  }
  Event operator()(const p::Event::BusDenied& e) const {
    return {Event::BusDenied{hub(e.denied)}};
  }
};

Event hub(const p::Event& e) { return std::visit(ToHub{}, e.value); }

// ---- the table ----

// Sets the member at `pointer` to the JSON `value`, or removes it when
// `value` is null.
struct Edit {
  // A JSON pointer into the written text: `/views/0/kind` is the kind of the first view. Numbers
  // in it are positions in a list, so they depend on the order of that list in the row.
  const char* pointer;
  // A null pointer and the text "null" are different edits: the first takes the member out, the
  // second writes a JSON null in its place.
  const char* value;
};

// The event serves twice: the runner's writer makes the text from it, and `hub` makes the value
// that the text must read back to.
struct Trip {
  // Shown in failures, and not unique: the rows made in loops share one name, so the printed text
  // tells them apart.
  const char* name;
  p::Event event;
  std::vector<Edit> same_with = {};  // edits after which the text means the same
};

// The first mailbox fills its optional members and the second leaves them empty. The edits of the
// "bus state full" row address these lists by index, so moving an entry means changing those
// pointers as well.
p::BusState full_bus() {
  p::BusState s;
  s.mailboxes = {
      p::BusMailbox{"m1", "one \xE2\x80\x94 \"first\"", "claude", sid(), 17, 99, true, 3,
                    p::BusUrgent{"m2", "two", 1700000000001}, "mail is off"},
      p::BusMailbox{"m2", "two", "a kind from later", std::nullopt, std::nullopt, std::nullopt,
                    false, 0, std::nullopt, std::nullopt},
  };
  // Index 1 has both flags false and index 3 an empty reason, which is what the edits at
  // `/state/asks/1` and `/state/asks/3` write out.
  s.asks = {
      p::BusAsk{"a1", "m1", "one", 1, 2, p::BusAsk::Message{"m2", "two", "hi\nthere", true, true}},
      p::BusAsk{"a2", "m2", "two", 3, 4, p::BusAsk::Message{"host", "you", "", false, false}},
      p::BusAsk{"a3", "m1", "one", 5, 6, p::BusAsk::Spawn{"codex", "/w/x", "to help"}},
      p::BusAsk{"a4", "m1", "one", 7, 8, p::BusAsk::Spawn{"claude", "/", ""}},
      p::BusAsk{"a5", "m2", "two", 9, std::numeric_limits<std::uint64_t>::max(),
                p::BusAsk::EndSession{vid(), "done"}},
      p::BusAsk{"a6", "m2", "two", 0, 0, p::BusAsk::EndSession{sid(), ""}},
  };
  s.queue_max = std::numeric_limits<std::uint32_t>::max();
  // `connected` takes its three states here: true, false and not given. The null edits go to index
  // 2, where both optionals are empty.
  s.providers = {
      p::BusProvider{"p1", "Pager", "pages people", 60, true, 1700000000000},
      p::BusProvider{"p2", "Quiet", "", 0, false, std::nullopt},
      p::BusProvider{"p3", "New", "", 1, std::nullopt, std::nullopt},
  };
  return s;
}

p::BusMessage bus_message(p::BusMessageStatus status, std::optional<std::string> re) {
  return p::BusMessage{"x1", 1700000000000, "host", "you", "m1", "one", "hello", std::move(re),
                       std::move(status)};
}

// The test fails for an event kind that has no row here. An edit belongs to a row only if the
// member it touches already has the value that the edited text stands for, otherwise the
// comparison would rightly fail.
std::vector<Trip> trips() {
  using E = p::Event;
  using St = p::BusMessageStatus;
  const auto s = sid();
  std::vector<Trip> t;
  t.push_back({"status", E::Status{s, p::SessionActivity::Working, std::nullopt, false},
               {{"/actor", "null"}, {"/starting", "false"}}});
  t.push_back({"status starting", E::Status{s, p::SessionActivity::Unknown, "web", true}});
  // With the two rows above, this covers six states. The actor is present but empty here, which
  // must not read back as an absent one.
  for (auto a : {p::SessionActivity::Active, p::SessionActivity::Waiting, p::SessionActivity::Running,
                 p::SessionActivity::Dead})
    t.push_back({"status each state", E::Status{s, a, "", false}});
  // A missing code must read as no code, not as 0.
  t.push_back({"exit without code", E::Exit{s, std::nullopt}, {{"/code", nullptr}}});
  t.push_back({"exit lowest", E::Exit{s, std::numeric_limits<std::int32_t>::min()}});
  t.push_back({"exit highest", E::Exit{s, std::numeric_limits<std::int32_t>::max()}});
  // Two-byte and four-byte UTF-8 characters next to a quote, a backslash, a newline and a control
  // character, which JSON allows in a string only when escaped.
  t.push_back({"title", E::Title{s, "\xCE\xB1\xCE\xB2 \"q\" \\ \n\x01 \xF0\x9F\x98\x80"}});
  t.push_back({"title empty", E::Title{s, ""}});
  t.push_back({"presence empty", E::Presence{s, {}, p::Size{0, 0}}});
  // The edits spell a plain name as an object with one key: `{"cli":null}` for the kind and
  // `{"ro":{}}` for the access, so null and an empty object both count as no content.
  t.push_back({"presence", E::Presence{s,
                                       {p::ViewInfo{vid(), "term", p::ViewKind::Cli, p::ViewAccess::Rw,
                                                    p::Size{65535, 1}, false},
                                        p::ViewInfo{s, "", p::ViewKind::Browser, p::ViewAccess::Ro,
                                                    p::Size{80, 24}, true}},
                                       p::Size{80, 1}},
               {{"/views/0/kind", R"({"cli":null})"}, {"/views/1/access", R"({"ro":{}})"}}});
  t.push_back({"resize applied", E::ResizeApplied{s, p::Size{80, 24}}});
  // Expected is far above got, so the reader must take both numbers as they come, without judging
  // their order.
  t.push_back({"seq gap", E::SeqGap{s, std::numeric_limits<std::uint64_t>::max(), 0}});
  t.push_back({"cursor", E::CursorVisibility{s, false}});
  t.push_back({"mute", E::Mute{s, true}});
  t.push_back({"unread", E::Unread{s, false, 0, 0, false},
               {{"/unread_since", nullptr}, {"/now_ms", nullptr}, {"/quiet", "false"}}});
  // The largest signed time, 9223372036854775807, fits the hub's unsigned member unchanged.
  t.push_back({"unread quiet", E::Unread{s, true, 1700000000000, std::numeric_limits<std::int64_t>::max(), true}});
  t.push_back({"activity", E::Activity{s, 1700000000000, 1700000000500}});
  t.push_back({"activity at zero", E::Activity{s, 0, 0}, {{"/now_ms", nullptr}}});
  // The numbers all differ, so a reader that mixed up two of them could not pass.
  t.push_back({"context full", E::Context{s, 150000, 200000, 1700000000000, "opus", "env", 180000,
                                          1700000000100, 300, 1700000000200, 92, "settings", 2, 3,
                                          4}});
  // Two sorts of absence: the optional members are given as null, while members with a plain zero
  // or empty text are left out and must fall back to that value.
  t.push_back({"context bare", E::Context{s, 1, 0, 0, "", "", 0, 0, 0, 0, std::nullopt, "",
                                          std::nullopt, std::nullopt, std::nullopt},
               {{"/compact_at_percent", "null"}, {"/bg_tasks", "null"}, {"/agents", "null"},
                {"/forks", "null"}, {"/window_tokens", nullptr}, {"/model", nullptr},
                {"/cache_ttl_s", nullptr}, {"/compact_at_source", R"("")"}}});
  // Task and fork counts of 0 are present values here and must stay apart from the empty ones in
  // the row above.
  t.push_back({"context edges", E::Context{s, std::numeric_limits<std::uint64_t>::max(), 0, 0, "", "", 0,
                                           0, std::numeric_limits<std::uint32_t>::max(), 0, 255, "x",
                                           0, std::numeric_limits<std::uint32_t>::max(), 0}});
  t.push_back({"bell", E::Bell{s}});
  t.push_back({"notify", E::Notify{s, "Claude needs your permission"}});
  t.push_back({"bus state full", E::BusState{full_bus()},
               {{"/state/mailboxes/1/session_id", "null"},
                {"/state/mailboxes/1/offline_since_ms", "null"},
                {"/state/mailboxes/1/urgent", "null"},
                {"/state/mailboxes/1/cannot_send", "null"},
                {"/state/providers/2/connected", "null"},
                {"/state/providers/2/replaced_at_ms", "null"},
                {"/state/providers/1/description", R"("")"},
                {"/state/asks/1/from_provider", "false"},
                {"/state/asks/3/why", R"("")"}}});
  // A list left out and a list written as `[]` both read as empty.
  t.push_back({"bus state empty", E::BusState{p::BusState{}},
               {{"/state/asks", nullptr}, {"/state/providers", "[]"}}});
  t.push_back({"bus message failed", E::BusMessage{bus_message(St::Failed{"no such mailbox"}, "x0")}});
  t.push_back({"bus message failed empty", E::BusMessage{bus_message(St::Failed{""}, std::nullopt)},
               {{"/message/re", "null"}}});
  // The status kind may also be given by its index. Counting from 0, the order is delivered,
  // queued, taken, canceled, expired, held, so 1 is queued, as 0 and 5 in the rows below are
  // delivered and held.
  t.push_back({"bus message queued", E::BusMessage{bus_message(St::Queued{std::nullopt}, std::nullopt)},
               {{"/message/status/expires_at_ms", "null"}, {"/message/status/kind", "1"}}});
  t.push_back({"bus message queued until", E::BusMessage{bus_message(St::Queued{5}, "x0")}});
  t.push_back({"bus message delivered", E::BusMessage{bus_message(St::Delivered{}, std::nullopt)},
               {{"/message/status/kind", "0"}}});
  t.push_back({"bus message taken", E::BusMessage{bus_message(St::Taken{}, std::nullopt)}});
  t.push_back({"bus message canceled", E::BusMessage{bus_message(St::Canceled{}, std::nullopt)}});
  t.push_back({"bus message expired", E::BusMessage{bus_message(St::Expired{}, std::nullopt)}});
  t.push_back({"bus message held", E::BusMessage{bus_message(St::Held{}, std::nullopt)},
               {{"/message/status/kind", "5"}}});
  for (auto d : {p::BusDirection::Internal, p::BusDirection::Outbound, p::BusDirection::Inbound})
    t.push_back({"bus denied", E::BusDenied{p::BusDenied{1700000000000, "m1", "p1", d, "rule", 4}}});
  t.push_back({"bus denied empty", E::BusDenied{p::BusDenied{}}});
  return t;
}

// An unknown member, twice, at the start of every object of the text.
std::string with_unknown_members(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    // An empty object is passed over, since the inserted text ends in a comma and `{}` would turn
    // into broken JSON. The test needs compact text, with the quote right after the brace. Quotes
    // inside a JSON string are escaped, so only a string ending in `{` could be mistaken for an
    // object; no row has one.
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '"')
      out += R"("zz":[{"k":[1,{}]}],"zz":null,)";
  }
  return out;
}

TEST(CodecRoundTrip, EveryKindTheRunnerWritesReadsBack) {
  // Indexed by the number of the event's kind, which must therefore stay below `kEventKinds` and
  // follow the order of `kEventNames`, used for the message at the end.
  std::vector<bool> kinds(p::kEventKinds, false);
  for (const auto& trip : trips()) {
    kinds[static_cast<std::size_t>(trip.event.kind())] = true;
    const std::string text = p::event_text(trip.event);
    const Event want = hub(trip.event);

    auto got = codec::read_event(text);
    // A failed read ends the whole test, as there is no value to compare; a wrong value is
    // reported and the remaining rows still run.
    ASSERT_TRUE(got) << trip.name << ": " << got.error().to_string() << "\n" << text;
    EXPECT_EQ(*got, want) << trip.name << "\n" << text;
    // The buffered reader must come to the same value as the direct one.
    auto buffered = codec::read_event_buffered(text);
    ASSERT_TRUE(buffered) << trip.name << ": " << buffered.error().to_string();
    EXPECT_EQ(*buffered, want) << trip.name;

    const std::string padded = with_unknown_members(text);
    auto again = codec::read_event(padded);
    ASSERT_TRUE(again) << trip.name << ": " << again.error().to_string() << "\n" << padded;
    EXPECT_EQ(*again, want) << trip.name << "\n" << padded;

    for (const auto& edit : trip.same_with) {
      // Parsed afresh for each edit, so edits never add up. The ordered tree keeps the members in
      // the order the runner wrote them.
      auto tree = nlohmann::ordered_json::parse(text);
      const nlohmann::ordered_json::json_pointer at(edit.pointer);
      if (edit.value == nullptr) {
        // The parent must exist and be an object, because `at` throws on a missing path and
        // erasing by key needs an object. Erasing a key that is not there changes nothing, so such
        // an edit passes without testing an absence of its own.
        tree.at(at.parent_pointer()).erase(at.back());
      } else {
        // Indexing with a pointer creates a member that the writer left out, so the same edit
        // works whether or not the text already has it.
        tree[at] = nlohmann::ordered_json::parse(edit.value);
      }
      const std::string edited = tree.dump();
      auto e = codec::read_event(edited);
      ASSERT_TRUE(e) << trip.name << " " << edit.pointer << ": " << e.error().to_string() << "\n"
                     << edited;
      EXPECT_EQ(*e, want) << trip.name << " " << edit.pointer << "\n" << edited;
    }
  }
  for (std::size_t k = 0; k < kinds.size(); ++k) EXPECT_TRUE(kinds[k]) << p::kEventNames[k];
}

}  // namespace
