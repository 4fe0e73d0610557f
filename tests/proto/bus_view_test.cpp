// The bus view and bus message texts: presence rules of mailboxes, asks,
// providers and statuses, and the same text for the same view.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/bus_view.hpp"
#include "proto/canon.hpp"
#include "skip_or_fail.hpp"

using namespace ombrel_proto;

namespace {

// Checks the JSON text written for the bus view, its mailboxes, asks, providers and message
// statuses. The helpers build values with known fields, and cases() pairs the text written for
// each value with the text expected. One test compares each pair, and another sends the written
// texts through Python's json and expects the same bytes back. The remaining tests cover the
// status type itself and the agreement between write_bus_state and write_value. A changed key, key
// order or presence rule must be changed in the expected texts too.
#define SID "6f9619ff-8b86-d011-b42d-00c04fc964ff"

// value() throws if the text does not parse, so a bad SID fails the test loudly instead of
// comparing against an empty id.
Uuid sid() { return Uuid::parse(SID).value(); }

// Each call starts from an empty string and its own writer, so no separator state passes from one
// case to the next. T can be whatever type write_value has an overload for.
template <class T>
std::string text_of(const T& v) {
  std::string out;
  json::Writer w(out);
  write_value(w, v);
  return out;
}

// The base has no offline time, which is what makes it read as online; there is no online field to
// set. Cases change single fields of their own copy. The initializer is positional, so a member
// added or moved in BusMailbox must be matched here.
BusMailbox mailbox() { return BusMailbox{"mb-abc123", "alpha", "claude", {}, {}, {}, false, 0, {}, {}}; }

// One overload per ask kind keeps the shared head (a1, mb-abc123, alpha, 10, 20) the same for them
// all. ASK_HEAD spells out those values, so the two must change together.
BusAsk ask(BusAsk::Spawn k) { return BusAsk{"a1", "mb-abc123", "alpha", 10, 20, std::move(k)}; }
BusAsk ask(BusAsk::EndSession k) { return BusAsk{"a1", "mb-abc123", "alpha", 10, 20, std::move(k)}; }
BusAsk ask(BusAsk::Message k) { return BusAsk{"a1", "mb-abc123", "alpha", 10, 20, std::move(k)}; }

// Leaves the object open and ends with a comma, so the literal glued after it must start with a
// key and close the brace itself.
#define ASK_HEAD R"({"ask_id":"a1","from":"mb-abc123","from_name":"alpha","at_ms":10,"expires_at_ms":20,)"

// got is computed when the row is built, so both tests work on text that is already written.
struct Case {
  const char* name;
  std::string got;
  std::string want;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  // Mailboxes.
  c.push_back({"mailbox without session", text_of(mailbox()),
               R"({"id":"mb-abc123","name":"alpha","kind":"claude","online":true,"permanent":false,"queued":0})"});
  {
    BusMailbox m = mailbox();
    m.session_id = sid();
    // The largest 32-bit count and, below, the largest 64-bit time must come out as full decimal
    // digits, with no sign and no exponent.
    m.queued = 4294967295u;
    m.urgent = BusUrgent{"mb-def456", "beta", 18446744073709551615ull};
    c.push_back({"running session with urgent", text_of(m),
                 R"({"id":"mb-abc123","name":"alpha","kind":"claude","session_id":")" SID
                 R"(","online":true,"permanent":false,"queued":4294967295,)"
                 R"("urgent":{"from":"mb-def456","from_name":"beta","at_ms":18446744073709551615}})"});
  }
  {
    BusMailbox m = mailbox();
    m.kind = "codex";
    m.offline_since_ms = 1000;
    // 24 hours is 24 * 3600000 = 86400000 ms, and with the start at 1000 the text shows 86401000.
    m.expires_at_ms = 1000 + 24 * 3600000ull;
    m.cannot_send = "its session has ended";
    c.push_back({"offline with retention", text_of(m),
                 R"({"id":"mb-abc123","name":"alpha","kind":"codex","online":false,)"
                 R"("offline_since_ms":1000,"expires_at_ms":86401000,"permanent":false,"queued":0,)"
                 R"("cannot_send":"its session has ended"})"});
  }
  {
    BusMailbox m = mailbox();
    // Zero is a set time, not a missing one: the mailbox must turn offline and still write
    // "offline_since_ms":0. A writer that tested the value instead of its presence would fail
    // here. No expiry is set, so that key stays out.
    m.offline_since_ms = 0;
    m.permanent = true;
    c.push_back({"offline kept for good", text_of(m),
                 R"({"id":"mb-abc123","name":"alpha","kind":"claude","online":false,)"
                 R"("offline_since_ms":0,"permanent":true,"queued":0})"});
  }
  // Asks.
  c.push_back({"spawn ask without reason", text_of(ask(BusAsk::Spawn{"claude", "/w", ""})),
               ASK_HEAD R"("kind":"spawn","session_type":"claude","cwd":"/w"})"});
  // The reason is left out when it is the empty string, as the row above shows, and written as
  // "why" otherwise.
  c.push_back({"spawn ask", text_of(ask(BusAsk::Spawn{"claude", "/w", "tests"})),
               ASK_HEAD R"("kind":"spawn","session_type":"claude","cwd":"/w","why":"tests"})"});
  c.push_back({"end session ask", text_of(ask(BusAsk::EndSession{sid(), "done"})),
               ASK_HEAD R"("kind":"end_session","session_id":")" SID R"(","why":"done"})"});
  c.push_back({"end session ask without reason", text_of(ask(BusAsk::EndSession{sid(), ""})),
               ASK_HEAD R"("kind":"end_session","session_id":")" SID R"("})"});
  // Both flags are false and neither key appears; the next row sets both and gets both.
  c.push_back({"message ask from a session", text_of(ask(BusAsk::Message{"host", "you", "hi", false, false})),
               ASK_HEAD R"("kind":"message","to":"host","to_name":"you","text":"hi"})"});
  // The empty text is still written as "text":"", unlike an empty reason, which drops its key.
  c.push_back({"message ask from a provider", text_of(ask(BusAsk::Message{"mb-x", "x", "", true, true})),
               ASK_HEAD R"("kind":"message","to":"mb-x","to_name":"x","text":"",)"
               R"("from_provider":true,"no_always_allow":true})"});
  // Providers.
  c.push_back({"provider bare", text_of(BusProvider{"pv-1", "ci", "", 60, {}, {}}),
               R"({"id":"pv-1","name":"ci","max_per_hour":60})"});
  // A connected value of false and a replacement time of 0 are both set, so both are written. The
  // bare provider above leaves them unset and gets neither key. The description goes by emptiness
  // instead.
  c.push_back({"provider full", text_of(BusProvider{"pv-1", "ci", "builds", 3600, false, 0}),
               R"({"id":"pv-1","name":"ci","description":"builds","max_per_hour":3600,)"
               R"("connected":false,"replaced_at_ms":0})"});
  // The view.
  c.push_back({"view without providers", text_of(BusState{{mailbox()}, {}, 0, {}}),
               R"({"mailboxes":[{"id":"mb-abc123","name":"alpha","kind":"claude","online":true,)"
               R"("permanent":false,"queued":0}],"asks":[],"queue_max":0})"});
  // Empty mailboxes and asks stay as [], while the providers key appears just when there is a
  // provider, as the row before this one shows by its absence.
  c.push_back({"view with one provider",
               text_of(BusState{{}, {ask(BusAsk::Spawn{"s", "/", ""})}, 100,
                                {BusProvider{"pv-1", "ci", "", 1, true, {}}}}),
               R"({"mailboxes":[],"asks":[)" ASK_HEAD R"("kind":"spawn","session_type":"s","cwd":"/"}],)"
               R"("queue_max":100,"providers":[{"id":"pv-1","name":"ci","max_per_hour":1,"connected":true}]})"});
  // Statuses.
  const std::pair<BusMessageStatus, std::string> statuses[] = {
      {BusMessageStatus::Delivered{}, R"({"kind":"delivered"})"},
      {BusMessageStatus::Queued{}, R"({"kind":"queued"})"},
      {BusMessageStatus::Queued{42}, R"({"kind":"queued","expires_at_ms":42})"},
      {BusMessageStatus::Taken{}, R"({"kind":"taken"})"},
      {BusMessageStatus::Canceled{}, R"({"kind":"canceled"})"},
      {BusMessageStatus::Expired{}, R"({"kind":"expired"})"},
      {BusMessageStatus::Held{}, R"({"kind":"held"})"},
      {BusMessageStatus::Failed{""}, R"({"kind":"failed","reason":""})"},
      {BusMessageStatus::Failed{"no such mailbox"}, R"({"kind":"failed","reason":"no such mailbox"})"},
  };
  // These rows share one name, so a failure is told apart by the texts it prints. Failed keeps its
  // reason even when empty, and Queued writes its expiry only when it has one.
  for (const auto& [status, want] : statuses) c.push_back({"status", text_of(status), want});
  // Refusals.
  for (auto [dir, name] : {std::pair{BusDirection::Internal, "internal"},
                           std::pair{BusDirection::Outbound, "outbound"},
                           std::pair{BusDirection::Inbound, "inbound"}}) {
    // The std::string around the first piece is needed because name is a plain character pointer,
    // and two pointers cannot be joined with +.
    c.push_back({"denied", text_of(BusDenied{1, "a", "b", dir, "", 1}),
                 std::string(R"({"at_ms":1,"from":"a","to":"b","direction":")") + name +
                     R"(","reason":"","count":1})"});
  }
  return c;
}

}  // namespace

TEST(BusView, Texts) {
  for (const auto& c : cases()) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(BusView, PythonRedumpGivesTheSameBytes) {
  std::vector<std::string> lines;
  // Sends the written text, not the expected one, so this check stays independent of the table
  // above.
  for (const auto& c : cases()) lines.push_back(c.got);
  auto canon = proto_test::python_canon(lines);
  // The line below dereferences canon, so this one has to end the test when there is no value. A
  // script that ran and failed does give a value, which starts with "failed: " and shows up in the
  // comparison.
  OMBREL_REQUIRE_REFERENCE(canon, "python3 is not installed");
  EXPECT_EQ(*canon, proto_test::joined_lines(lines));
}

TEST(BusView, StatusKindsAndNames) {
  // A status built with no argument counts as delivered.
  EXPECT_EQ(BusMessageStatus().kind(), BusMessageStatus::Kind::Delivered);
  EXPECT_EQ(BusMessageStatus(BusMessageStatus::Failed{"x"}).name(), "failed");
  EXPECT_EQ(BusMessageStatus(BusMessageStatus::Held{}).kind(), BusMessageStatus::Kind::Held);
}

TEST(BusView, SameViewSameText) {
  // Mixes set and unset fields, one flag of two, a repeated mailbox and the raw bytes of U+2028,
  // so the comparison below covers more than the plain path.
  BusState s{{mailbox(), mailbox()}, {ask(BusAsk::Message{"host", "you", "\xE2\x80\xA8", false, true})}, 7,
             {BusProvider{"pv-1", "ci", "d", 2, {}, 9}}};
  std::string a;
  std::string b;
  // The returned length equals the whole size because a starts out empty.
  const std::size_t len = write_bus_state(a, s);
  EXPECT_EQ(len, a.size());
  // Writes from a copy into a fresh string, so the text may depend only on the values and not on
  // where the view is stored.
  write_bus_state(b, BusState(s));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, text_of(s));
}

#undef SID
#undef ASK_HEAD
