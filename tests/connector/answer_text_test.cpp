// The text agents read for each bus answer.
#include <string>

#include <gtest/gtest.h>

#include "connector/answer_text.hpp"

using namespace ombrel_connector::bus;
using A = Answer;

namespace {

// The line names the recipient by this address, taken from the request and not from the answer;
// the message text plays no part.
Req send_to(std::string to) { return Req{Req::Send{std::move(to), "hi", std::nullopt, std::nullopt}}; }

// Three strings in a row: a swapped kind and name still compile and only show up in the expected
// list text.
BusListEntry entry(std::string id, std::string kind, std::string name) {
  BusListEntry e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.name = std::move(name);
  return e;
}

}  // namespace

TEST(AnswerText, Durations) {
  // Durations round down and show at most two units. 5'430'000 ms is 1 hour, 30 minutes and 30
  // seconds and gives 1h30m. Minutes after an hour take two digits, and hours go on past a day:
  // 90'061'000 ms gives 25h01m.
  const std::pair<std::uint64_t, const char*> cases[] = {{999, "0s"},          {59'999, "59s"},
                                                         {60'000, "1m"},       {3'599'999, "59m"},
                                                         {3'600'000, "1h00m"}, {5'430'000, "1h30m"},
                                                         {90'061'000, "25h01m"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(duration_text(ms), text) << ms;
}

TEST(AnswerText, ByResult) {
  // Expiry times in answers are absolute, so a fixed now makes the text exact: now + 90'000 prints
  // 1m, and now - 5 prints 0s, where a plain unsigned difference would wrap to a huge number.
  const std::uint64_t now = 1'000'000;
  const Req to = send_to("mb-k3x9qa");
  const Req list{Req::List{}};
  // The reader's own row shows (you) in place of the route, so deny does not appear in it.
  BusListEntry me = entry("mb-aaaaaa", "claude", "self");
  me.online = true;
  me.me = true;
  me.route = "deny";
  BusListEntry bus = entry("bus", "stone", "bus");
  bus.online = true;
  // 61'000 ms offline prints as 1m, and ask becomes asks-user. Being permanent adds no word to the
  // row.
  BusListEntry pv = entry("pv-cccccc", "provider", "ci");
  pv.permanent = true;
  pv.offline_ms = 61'000;
  pv.route = "ask";
  BusListEntry other = entry("mb-dddddd", "codex", "w");
  other.expires_in_ms = 3'600'000;
  other.queued = 3;
  other.route = "allow";
  other.native = "t1";
  other.online = true;
  struct Case {
    Answer answer;
    // Points at a request above, since the answer's text can depend on what was asked: Delivered
    // with the list request has no address and prints an empty to=.
    const Req* req;
    std::string text;
  };
  // Queued names one reason even when two flags are set: the mail-off text in its first row, the
  // one-at-a-time text in its second. Full tells offline, mail off and busy apart by its why, with
  // none meaning offline. The level sentence appears only when the answer carries a level.
  const Case cases[] = {
      {{A::Sent{"X", "build", std::nullopt}}, &to,
       "sent id=X to=mb-k3x9qa (\"build\") — its session gets it when its current turn is over. Ask status X to see "
       "where it is."},
      {{A::Sent{"X", "build", ombrel_proto::BusLevel::norm}}, &to,
       "sent id=X to=mb-k3x9qa (\"build\") — its session gets it when its current turn is over. Ask status X to see "
       "where it is. Level norm (the rule allows at most norm)."},
      {{A::Delivered{"X", "", std::nullopt}}, &list, "delivered id=X to="},
      {{A::Queued{"X", std::nullopt, 2, 10, "b", true, true, false, false, std::nullopt}}, &to,
       "not delivered (queued) id=X to=mb-k3x9qa (\"b\") — the recipient's mail is off; it waits 2/10. The bus tells "
       "you when it is delivered or dropped."},
      {{A::Queued{"X", now - 5, 1, 10, "", false, false, true, true, std::nullopt}}, &to,
       "not delivered (queued) id=X to=mb-k3x9qa — its session takes messages one at a time, and this one waits its "
       "turn; it waits 1/10 expires-in=0s. The bus tells you when it is delivered or dropped."},
      {{A::Asked{"X", true, "hidden", now + 90'000, std::nullopt}}, &to,
       "not delivered (asked) id=X to=mb-k3x9qa expires-in=1m — the rules of this runner ask the user first. The bus "
       "tells you when it is delivered or dropped. mb-k3x9qa is also offline — is it the session you mean? "
       "(`ombrel-bus list`)"},
      {{A::Full{5, std::nullopt}}, &to, "refused: mb-k3x9qa is offline and already has 5 messages waiting"},
      {{A::Full{5, FullWhy::MailOff}}, &to, "refused: the mail of mb-k3x9qa is off and it already has 5 messages waiting"},
      {{A::Full{5, FullWhy::Busy}}, &to, "refused: mb-k3x9qa is online and already has 5 messages waiting"},
      {{A::Unknown{"bob", {}}}, &to, "unknown: bob is no address on the bus (see `ombrel-bus list`)"},
      {{A::Unknown{"bob", {{"mb-a", "bob", "claude", true}, {"mb-b", "bob", "codex", false}}}}, &to,
       "unknown: \"bob\" is a name, not an address — did you mean mb-a (\"bob\", claude, online) or mb-b (\"bob\", "
       "codex, offline)? Send to the address."},
      {{A::Limited{}}, &to, "refused: too many messages this minute, or too many waiting for the user"},
      {{A::AskPending{"ask-1", now + 5'430'000}}, &list,
       "asked id=ask-1 expires-in=1h30m — the user decides. The bus tells you the answer."},
      {{A::List{{me, bus, pv, other}}}, &list,
       "mb-aaaaaa claude online (you) — self\nbus stone online commands — bus\npv-cccccc provider offline 1m asks-user "
       "— ci\nmb-dddddd codex online expires-in=1h00m queued=3 may-send native=t1 — w"},
      {{A::List{}}, &list, ""},
      {{A::Status{"X", "queued"}}, &list, "queued id=X"},
      {{A::Ok{}}, &list, "ok"},
      {{A::Lang{"as is"}}, &list, "as is"},
      {{A::Refused{"why"}}, &list, "refused: why"},
      {{A::Failed{"why"}}, &list, "failed: why"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer.line(*c.req, now), c.text) << c.answer.result();
}
