// Golden table of events: every kind written from values, compared byte for
// byte, and the same lines re-dumped by Python's json must come back equal.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/canon.hpp"
#include "proto/event.hpp"
#include "skip_or_fail.hpp"

using namespace ombrel_proto;

namespace {

// Builds a table of events with the exact JSON line each must give, then checks it in several
// ways. The golden test writes each event, compares text and length, and marks its kind as seen,
// so a kind without a row fails. A second test passes the lines through Python's json and expects
// identical bytes. The last tests look at which events belong to a session and at how awkward
// characters are escaped so that an event stays on one line.
#define SID "6f9619ff-8b86-d011-b42d-00c04fc964ff"
#define VID "0f1c2d3e-0000-4000-8000-00000000000b"
// Ends after the session id with no comma, so what follows must start with "," for a field or "}"
// for the end. The argument has to be a string literal, because the pieces are joined by the
// compiler. Bus events carry no session id and cannot use it.
#define EV(kind) R"({"ev":")" kind R"(","session_id":")" SID R"(")"

Uuid event_sid() { return Uuid::parse(SID).value(); }

// event holds the value rather than its text, so each test writes it anew.
struct Golden {
  const char* name;
  Event event;
  std::string text;
};

std::vector<Golden> golden() {
  // The lowest 64-bit value cannot be written as one literal: the digits are read before the minus
  // sign and are too large for the signed type.
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  std::vector<Golden> g;
  g.push_back({"status", Event::Status{event_sid(), SessionActivity::Working, {}, false},
               EV("status") R"(,"state":"working"})"});
  // starting and actor appear here because they are set; in the row above, false and an unset
  // actor leave no key.
  g.push_back({"status starting", Event::Status{event_sid(), SessionActivity::Unknown, "web", true},
               EV("status") R"(,"state":"unknown","actor":"web","starting":true})"});
  // A missing exit code is written as null, not left out, so a reader can count on the key.
  g.push_back({"exit without code", Event::Exit{event_sid(), std::nullopt}, EV("exit") R"(,"code":null})"});
  // Written as a subtraction because 2147483648 does not fit a 32-bit int before the minus is
  // applied.
  g.push_back({"exit negative", Event::Exit{event_sid(), -2147483647 - 1}, EV("exit") R"(,"code":-2147483648})"});
  g.push_back({"exit zero", Event::Exit{event_sid(), 0}, EV("exit") R"(,"code":0})"});
  // Greek letters pass through as raw UTF-8, while the quote, backslash and line feed are escaped.
  // The expected text is an ordinary literal, since a raw one would not turn \xCE into a byte.
  g.push_back({"title", Event::Title{event_sid(), "\xCE\xB1\xCE\xB2 \"q\" \\ \n"},
               EV("title") ",\"title\":\"\xCE\xB1\xCE\xB2 \\\"q\\\" \\\\ \\n\"}"});
  // No views still gives "views":[], and a zero size is written in full.
  g.push_back({"presence empty", Event::Presence{event_sid(), {}, Size{0, 0}},
               EV("presence") R"(,"views":[],"effective_size":{"cols":0,"rows":0}})"});
  g.push_back({"presence",
               Event::Presence{
                   event_sid(),
                   {ViewInfo{Uuid::parse(VID).value(), "term", ViewKind::Cli, ViewAccess::Rw, Size{65535, 1}, false}},
                   Size{65535, 1}},
               EV("presence") R"(,"views":[{"view_id":")" VID R"(","label":"term","kind":"cli",)"
                              R"("access":"rw","size":{"cols":65535,"rows":1},"is_size_owner":false}],)"
                              R"("effective_size":{"cols":65535,"rows":1}})"});
  g.push_back({"resize applied", Event::ResizeApplied{event_sid(), Size{80, 24}},
               EV("resize_applied") R"(,"effective_size":{"cols":80,"rows":24}})"});
  // The largest unsigned 64-bit number must keep all its digits; passing through a double or a
  // signed type would change it.
  g.push_back({"seq gap", Event::SeqGap{event_sid(), 18446744073709551615ull, 0},
               EV("seq_gap") R"(,"expected":18446744073709551615,"got":0})"});
  g.push_back({"cursor", Event::CursorVisibility{event_sid(), false}, EV("cursor_visibility") R"(,"visible":false})"});
  g.push_back({"mute", Event::Mute{event_sid(), true}, EV("mute") R"(,"muted":true})"});
  // unread is written even when false, but quiet only when true, as the next row shows.
  g.push_back({"unread", Event::Unread{event_sid(), false, 0, 1700000000000, false},
               EV("unread") R"(,"unread":false,"unread_since":0,"now_ms":1700000000000})"});
  g.push_back({"unread quiet", Event::Unread{event_sid(), true, kI64Min, -1, true},
               EV("unread") R"(,"unread":true,"unread_since":-9223372036854775808,"now_ms":-1,"quiet":true})"});
  g.push_back({"activity", Event::Activity{event_sid(), -5, 7}, EV("activity") R"(,"last_ts":-5,"now_ms":7})"});
  {
    // Three kinds of presence meet here. Empty model and window_source are written as "", cache
    // times of 0 are written as 0, and an empty compact_at_source or an unset optional is left
    // out.
    Event::Context c{event_sid(), 1000, 200000, -1, "", "", 160000, 0, 0, 1700000000000, {}, "", {}, {}, {}};
    g.push_back({"context bare", c,
                 EV("context") R"(,"used_tokens":1000,"window_tokens":200000,"at":-1,"model":"",)"
                 R"("window_source":"","compact_tokens":160000,"cache_at_ms":0,"cache_ttl_s":0,)"
                 R"("now_ms":1700000000000})"});
    // Refills the same c after its bare row has been pushed, so these assignments must stay below
    // that push.
    c.model = "opus";
    c.window_source = "env";
    c.cache_at_ms = 1699999999000;
    c.cache_ttl_s = 300;
    // A set 0 must be written, as must bg_tasks = 0 below; only an unset optional drops its key.
    c.compact_at_percent = 0;
    c.compact_at_source = "session";
    c.bg_tasks = 0;
    c.agents = 2;
    c.forks = 4294967295u;
    g.push_back({"context full", c,
                 EV("context") R"(,"used_tokens":1000,"window_tokens":200000,"at":-1,"model":"opus",)"
                 R"("window_source":"env","compact_tokens":160000,"cache_at_ms":1699999999000,)"
                 R"("cache_ttl_s":300,"now_ms":1700000000000,"compact_at_percent":0,)"
                 R"("compact_at_source":"session","bg_tasks":0,"agents":2,"forks":4294967295})"});
  }
  // With no fields of its own, a bell needs just the closing brace after the common head.
  g.push_back({"bell", Event::Bell{event_sid()}, EV("bell") "}"});
  g.push_back(
      {"notify", Event::Notify{event_sid(), "done\xE2\x80\xA8"}, EV("notify") ",\"text\":\"done\xE2\x80\xA8\"}"});
  // The inner BusState is the view and the outer one the event around it; the text nests it under
  // "state".
  g.push_back({"bus state", Event::BusState{BusState{{}, {}, 50, {}}},
               R"({"ev":"bus_state","state":{"mailboxes":[],"asks":[],"queue_max":50}})"});
  {
    // Here the plain name is the message itself, and Event::BusMessage wraps it under "message".
    // Its status becomes a nested object with its own "kind".
    BusMessage m{"m2", 5, "mb-abc123", "alpha", "host", "you", "ok?", "m1",
                 BusMessageStatus::Delivered{}};
    g.push_back({"bus message", Event::BusMessage{m},
                 R"({"ev":"bus_message","message":{"msg_id":"m2","at_ms":5,"from":"mb-abc123",)"
                 R"("from_name":"alpha","to":"host","to_name":"you","text":"ok?","re":"m1",)"
                 R"("status":{"kind":"delivered"}}})"});
  }
  g.push_back({"bus denied",
               Event::BusDenied{BusDenied{9, "pv-x", "mb-abc123", BusDirection::Inbound, "denied by rule", 3}},
               R"({"ev":"bus_denied","denied":{"at_ms":9,"from":"pv-x","to":"mb-abc123",)"
               R"("direction":"inbound","reason":"denied by rule","count":3}})"});
  return g;
}

}  // namespace

TEST(Event, GoldenTexts) {
  bool seen[kEventKinds] = {};
  for (const auto& g : golden()) {
    SCOPED_TRACE(g.name);
    // Starts with a byte already in place to prove that write_event appends. The text is therefore
    // compared from position 1, and the returned length must leave that byte out.
    std::string out = "x";
    const std::size_t len = write_event(out, g.event);
    EXPECT_EQ(out.substr(1), g.text);
    EXPECT_EQ(len, g.text.size());
    EXPECT_EQ(event_text(g.event), g.text);  // two writes, the same bytes
    seen[static_cast<std::size_t>(g.event.kind())] = true;
  }
  // Fails with the name of any kind that golden() does not build, so a new kind needs a row there.
  for (std::size_t k = 0; k < kEventKinds; ++k) EXPECT_TRUE(seen[k]) << kEventNames[k];
}

TEST(Event, PythonRedumpGivesTheSameBytes) {
  std::vector<std::string> lines;
  for (const auto& g : golden()) lines.push_back(event_text(g.event));
  auto canon = proto_test::python_canon(lines);
  // Has to leave the test when python3 is missing, since canon is dereferenced right after.
  OMBREL_REQUIRE_REFERENCE(canon, "python3 is not installed");
  EXPECT_EQ(*canon, proto_test::joined_lines(lines));
}

TEST(Event, SessionOfAnEvent) {
  EXPECT_EQ(Event(Event::Bell{event_sid()}).session_id(), event_sid());
  EXPECT_EQ(Event(Event::Bell{event_sid()}).name(), "bell");
  // A bus event concerns no single session, so the result is an empty optional rather than a zero
  // id.
  EXPECT_FALSE(Event(Event::BusState{}).session_id().has_value());
}

TEST(Event, BadTextsStayOnOneLine) {
  // Quotes, backslashes, line breaks, U+001F, DEL, U+2028 and bytes that are
  // not UTF-8, in a title and a notification.
  const std::string bad = "\"\\\n\r\x1f\x7f\xE2\x80\xA8\xC0\xAF\xFF";
  const std::string escaped = "\\\"\\\\\\n\\r\\u001f\x7f\xE2\x80\xA8\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  EXPECT_EQ(event_text(Event::Title{event_sid(), bad}), EV("title") ",\"title\":\"" + escaped + "\"}");
  EXPECT_EQ(event_text(Event::Notify{event_sid(), bad}), EV("notify") ",\"text\":\"" + escaped + "\"}");
  // A raw line feed would split one event into two lines for a reader that takes one event per
  // line.
  EXPECT_EQ(event_text(Event::Title{event_sid(), bad}).find('\n'), std::string::npos);
}

#undef SID
#undef VID
#undef EV
