// Mailboxes following the live sessions: made, named, online and offline,
// keeping their address across a change of key and a removal, consent and
// coming-up messages, and the user's removal.
#include <gtest/gtest.h>

#include "bus_model_support.hpp"
#include "runner/bus/model/mailboxes.hpp"
#include "runner/bus/model/user_log.hpp"

namespace bus_model_test {
namespace {

using model::LiveSession;
using model::MailboxChange;
using C = MailboxChange::Kind;
using ombrel_proto::BusMessageStatus;

constexpr std::uint64_t kMailboxesT = 50'000'000;

// A predictable id maker: scripted ids come first, repeats included, then a counter that starts at
// mb-100001, so tests can name the ids they expect.
struct Ids {
  int n = 0;
  std::vector<std::string> script;  // returned first, in order
  std::string operator()() {
    if (!script.empty()) {
      auto id = script.front();
      script.erase(script.begin());
      return id;
    }
    return "mb-" + std::to_string(100000 + ++n);
  }
};

// A running session of kind claude. An empty name or folder means it has none, and without a
// durable key reconcile falls back to one made from the session id.
LiveSession live(std::uint8_t n, std::string name = "", std::string folder = "",
                 std::optional<std::string> durable = std::nullopt) {
  LiveSession s;
  s.kind = "claude";
  s.name = std::move(name);
  s.folder = std::move(folder);
  s.durable = std::move(durable);
  s.agent = "claude";
  s.session_id = sid(n);
  return s;
}

// One registry is carried through all the steps, so each reconcile is judged against the state the
// previous one left. Reordering the steps changes the expected results.
TEST(BusMailboxes, ReconcileMakesNamesAndFollowsSessions) {
  Registry r = model::new_registry();
  Ids ids;
  // Captures by reference so that every reconcile call draws from the same counter. A copy of ids
  // in each call would start again at mb-100001.
  auto make = [&] { return ids(); };
  std::vector<LiveSession> sessions = {live(1, "", "proj", "conv-a"), live(2, "", "", std::nullopt)};
  auto changes = model::reconcile(r, sessions, kMailboxesT, make);
  ASSERT_EQ(changes.size(), 4u);
  // By key order: "conv-a" before "sid:…".
  EXPECT_EQ(changes[0], (MailboxChange{C::Created, "mb-100001"}));
  EXPECT_EQ(changes[1], (MailboxChange{C::Online, "mb-100001"}));
  EXPECT_EQ(changes[2], (MailboxChange{C::Created, "mb-100002"}));
  EXPECT_EQ(changes[3], (MailboxChange{C::Online, "mb-100002"}));
  EXPECT_EQ(r.mailboxes[0].name, "claude · proj");
  EXPECT_EQ(r.mailboxes[1].name, "claude ab00");
  EXPECT_EQ(r.mailboxes[1].durable, "sid:" + sid(2).simple());
  EXPECT_EQ(r.mailboxes[0].retention, Retention::of_hours(24));
  // With the same sessions again nothing is reported: changes describe transitions, not the
  // current state.
  EXPECT_TRUE(model::reconcile(r, sessions, kMailboxesT + 1, make).empty());

  // Names: the user's name is taken; clearing it keeps the last one.
  sessions[0].name = "  \x01 Two   words\n";
  // Cleaning drops the control character, trims the ends and folds inner runs of spaces into one.
  // A name with nothing left after that, like the blank one below, counts as cleared.
  model::reconcile(r, sessions, kMailboxesT + 2, make);
  EXPECT_EQ(r.mailboxes[0].name, "Two words");
  sessions[0].name = "   ";
  model::reconcile(r, sessions, kMailboxesT + 3, make);
  EXPECT_EQ(r.mailboxes[0].name, "Two words");

  // The session ends: offline once, still bound; gone from the list: unbound.
  sessions[0].exited = true;
  EXPECT_EQ(model::reconcile(r, sessions, kMailboxesT + 4, make), (std::vector<MailboxChange>{{C::Offline, "mb-100001"}}));
  // The exited session is still listed, so the mailbox stays bound to sid(1), and the second pass
  // neither reports Offline again nor moves offline_since from + 4 to + 5.
  EXPECT_TRUE(model::reconcile(r, sessions, kMailboxesT + 5, make).empty());
  EXPECT_EQ(r.mailboxes[0].session, sid(1));
  EXPECT_EQ(r.mailboxes[0].offline_since, kMailboxesT + 4);
  // A new session of the conversation brings it back online.
  sessions[0] = live(3, "", "", "conv-a");
  // The durable key conv-a finds the existing mailbox, so there is an Online without a Created,
  // and the binding moves from sid(1) to sid(3).
  EXPECT_EQ(model::reconcile(r, sessions, kMailboxesT + 6, make), (std::vector<MailboxChange>{{C::Online, "mb-100001"}}));
  EXPECT_EQ(r.mailboxes[0].session, sid(3));

  // A sid-keyed conversation learns its id and keeps its mailbox.
  sessions[1].durable = "conv-b";
  // The mailbox is still keyed by sid: here, so the new key alone would not find it; the session
  // bound to it does. It is rekeyed in place, with no second mailbox and no change reported.
  EXPECT_TRUE(model::reconcile(r, sessions, kMailboxesT + 7, make).empty());
  EXPECT_EQ(r.mailboxes[1].durable, "conv-b");
  EXPECT_EQ(r.mailboxes.size(), 2u);

  // Leaving the list, unlike exiting while listed, also clears the binding.
  sessions.pop_back();
  EXPECT_EQ(model::reconcile(r, sessions, kMailboxesT + 8, make), (std::vector<MailboxChange>{{C::Offline, "mb-100002"}}));
  EXPECT_FALSE(r.mailboxes[1].session);
}

// One conversation has one mailbox, however many sessions run it. The first listed holds it; once
// that one has exited, the other takes over although the first is still listed, and the mailbox
// takes its name too.
TEST(BusMailboxes, TwoSessionsOfOneConversation) {
  Registry r = model::new_registry();
  Ids ids;
  auto make = [&] { return ids(); };
  auto first = live(1, "one", "", "conv");
  auto second = live(2, "two", "", "conv");
  model::reconcile(r, {first, second}, kMailboxesT, make);
  ASSERT_EQ(r.mailboxes.size(), 1u);
  EXPECT_EQ(r.mailboxes[0].session, sid(1));
  first.exited = true;
  model::reconcile(r, {first, second}, kMailboxesT + 1, make);
  EXPECT_EQ(r.mailboxes[0].session, sid(2));
  EXPECT_EQ(r.mailboxes[0].name, "two");
}

TEST(BusMailboxes, AddressesComeBackAndAreNeverReused) {
  Registry r = model::new_registry();
  // The id maker repeats itself: drawing goes on until an id is free.
  Ids ids{0, {"mb-aaaaaa", "mb-aaaaaa", "mb-retird", "mb-bbbbbb"}};
  auto make = [&] { return ids(); };
  r.retired["other-conv"] = model::Retired{"mb-retird", 1};
  model::reconcile(r, {live(1, "", "", "c1")}, kMailboxesT, make);
  // Session 2 draws mb-aaaaaa, which is in use, then mb-retird, which is retired for another
  // conversation, and settles on mb-bbbbbb.
  model::reconcile(r, {live(1, "", "", "c1"), live(2, "", "", "c2")}, kMailboxesT, make);
  EXPECT_EQ(r.mailboxes[0].id, "mb-aaaaaa");
  EXPECT_EQ(r.mailboxes[1].id, "mb-bbbbbb");

  // Removed, its conversation gets the address back when it runs again.
  model::reconcile(r, {live(2, "", "", "c2")}, kMailboxesT + 1, make);
  // The reconcile before this took c1's mailbox offline; remove refuses one whose session is
  // running.
  ASSERT_TRUE(model::remove(r, "mb-aaaaaa", kMailboxesT + 2));
  EXPECT_EQ(r.retired.at("c1").id, "mb-aaaaaa");
  // The script is used up, so a newly drawn id would be mb-100001. Getting mb-aaaaaa shows that
  // the address came from the retired entry, which is erased as it is claimed.
  model::reconcile(r, {live(1, "", "", "c1"), live(2, "", "", "c2")}, kMailboxesT + 3, make);
  EXPECT_EQ(r.mailboxes.back().id, "mb-aaaaaa");
  EXPECT_FALSE(r.retired.contains("c1"));
}

TEST(BusMailboxes, RemovalRefusalsLeaveTheRegistryAlone) {
  Registry r = model::new_registry();
  r.mailboxes = {online("mb-on", 1)};
  const auto before = r;
  EXPECT_EQ(model::remove(r, "mb-on", kMailboxesT).error(), "its session is running; a running session keeps its mailbox");
  EXPECT_EQ(model::remove(r, "mb-none", kMailboxesT).error(), "no such mailbox");
  // Comparing the whole registry shows that a refusal is decided before anything is changed.
  EXPECT_EQ(r, before);
}

// Removal treats what refers to mb-o by its role. Messages to it, whether queued, in hand or still
// waiting as a question, return to their senders as undelivered; a question it asked itself and
// its lines are dropped without being returned.
TEST(BusMailboxes, RemovalReturnsWhatNeverArrived) {
  Registry r = model::new_registry();
  r.mailboxes = {offline("mb-o", kMailboxesT), online("mb-x", 2)};
  r.queues["mb-o"] = {msg("m-q1", Sender::host(), 1), msg("m-q2", Sender::mailbox("mb-x"), 2)};
  r.pending["mb-o"] = {model::Pending{msg("m-p", Sender::mailbox("mb-x"), 3)}};
  r.asks = {model::Ask{"m-a", "pv-x", 4, {model::AskWhat::Message{"mb-o", "t", {}, BusLevel::hi, false}}},
            model::Ask{"a-own", "mb-o", 4, {model::AskWhat::Spawn{"claude", "/", "x"}}},
            model::Ask{"a-keep", "mb-x", 4, {model::AskWhat::Spawn{"claude", "/", "x"}}}};
  r.lines["mb-o"] = {model::Line{"m-l", "line", {}}};
  model::log_host(r, ombrel_proto::BusMessage{"m-q1", 1, "host", "", "mb-o", "", "t", std::nullopt, {}});
  auto removed = model::remove(r, "mb-o", kMailboxesT + 10);
  ASSERT_TRUE(removed);
  // The order is the queue first, then what was in hand, then message questions.
  EXPECT_EQ(ids_of(removed->undelivered), (std::vector<std::string>{"m-q1", "m-q2", "m-p", "m-a"}));
  EXPECT_EQ(removed->undelivered[3].from, Sender::provider("pv-x"));
  ASSERT_EQ(r.asks.size(), 1u);
  EXPECT_EQ(r.asks[0].id, "a-keep");
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(r.queues.empty());
  EXPECT_TRUE(r.pending.empty());
  EXPECT_EQ(r.retired.at("d-mb-o"), (model::Retired{"mb-o", kMailboxesT + 10}));
  EXPECT_EQ(r.host[0].status, BusMessageStatus(BusMessageStatus::Expired{}));

  // Retired stays within 1000, the oldest going first.
  for (int i = 0; i < 1000; ++i) r.retired["k" + std::to_string(i)] = model::Retired{"mb-r" + std::to_string(i), 100u + i};
  r.mailboxes.push_back(offline("mb-z", 1));
  ASSERT_TRUE(model::remove(r, "mb-z", kMailboxesT + 20));
  EXPECT_EQ(r.retired.size(), 1000u);
  EXPECT_FALSE(r.retired.contains("k0"));
  EXPECT_TRUE(r.retired.contains("d-mb-z"));
}

TEST(BusMailboxes, HandedMessagesComeBackWhenTheSessionGoes) {
  Registry r = model::new_registry();
  Ids ids;
  auto make = [&] { return ids(); };
  model::reconcile(r, {live(1, "", "", "c")}, kMailboxesT, make);
  const auto id = r.mailboxes[0].id;
  auto mine = msg("m-u", Sender::host(), 1000);
  mine.quiet = true;
  model::log_host(r, ombrel_proto::BusMessage{"m-u", 1000, "host", "", id, "", "t", std::nullopt,
                                              BusMessageStatus::Taken{}});
  r.pending[id] = {model::Pending{mine, ombrel_proto::Via::Taken, 5, "o"}};
  r.queues[id] = {msg("m-w", Sender::mailbox("mb-q"), 2)};
  // An empty session list takes the mailbox offline, and that same call puts the in-hand message
  // ahead of the waiting one, clears its quiet flag and turns its log entry from Taken back to
  // Queued.
  EXPECT_EQ(model::reconcile(r, {}, kMailboxesT + 1, make), (std::vector<MailboxChange>{{C::Offline, id}}));
  EXPECT_EQ(queue_ids(r, id), (std::vector<std::string>{"m-u", "m-w"}));
  EXPECT_FALSE(r.queues[id][0].quiet);
  // The deadline is the send time 1000 plus 300'000; a return to the queue does not restart it.
  EXPECT_EQ(r.host[0].status, BusMessageStatus(BusMessageStatus::Queued{1000 + 300'000}));
}

TEST(BusMailboxes, ConsentAndComingUp) {
  Registry r = model::new_registry();
  r.mailboxes = {offline("mb-c", 1), offline("mb-x", 1), offline("mb-o", 1), online("mb-on", 1)};
  r.mailboxes[1].kind = "codex";
  r.mailboxes[2].kind = "shell";
  r.mailboxes[3].no_consent = true;
  // Each call sets the flag anew for every offline mailbox by its kind: listed kinds get it,
  // others lose it. That is why the empty list below clears mb-c again.
  model::withhold_offline(r, {"claude", "codex"});
  EXPECT_TRUE(r.mailboxes[0].no_consent);
  EXPECT_TRUE(r.mailboxes[1].no_consent);
  EXPECT_FALSE(r.mailboxes[2].no_consent);
  model::withhold_offline(r, {});
  EXPECT_FALSE(r.mailboxes[0].no_consent);
  EXPECT_TRUE(r.mailboxes[3].no_consent);  // online mailboxes keep their session's

  r.queues["mb-on"] = {msg("m-1", Sender::host(), 1), msg("m-2", Sender::host(), 2)};
  // Takes the whole queue of a mailbox without consent and returns each message paired with its
  // mailbox id, so the caller can still report the failure.
  const auto failed = model::take_no_consent(r);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].first, "mb-on");
  EXPECT_TRUE(r.queues.empty());

  r.queues["mb-c"] = {msg("a", Sender::host(), 1), msg("b", Sender::host(), 2), msg("c", Sender::host(), 3)};
  // Flags the first and third messages, so the take has to pick around b and keep the order of the
  // rest.
  r.queues["mb-c"][0].coming_up = r.queues["mb-c"][2].coming_up = true;
  EXPECT_EQ(ids_of(model::take_coming_up(r, "mb-c")), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(queue_ids(r, "mb-c"), (std::vector<std::string>{"b"}));
  r.queues["mb-c"][0].coming_up = true;
  // Taking the last message removes the queue's map entry as well.
  model::take_coming_up(r, "mb-c");
  EXPECT_FALSE(r.queues.contains("mb-c"));
}

}  // namespace
}  // namespace bus_model_test
