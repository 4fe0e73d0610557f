// How messages in hand end (turn began, refused with back-off, not taken in
// time, withdrawn), cancel and status, and the held lines.
#include <gtest/gtest.h>

#include "bus_model_support.hpp"
#include "runner/bus/model/deliver.hpp"
#include "runner/bus/model/held_lines.hpp"
#include "runner/bus/model/outcome.hpp"
#include "runner/bus/model/send.hpp"
#include "runner/bus/model/user_log.hpp"

namespace bus_model_test {
namespace {

using model::Pending;
using ombrel_proto::BusMessageStatus;
using ombrel_proto::Via;


// Walks messages through a registry and checks where each one ends, with every time passed in as a
// number so that nothing waits. to_link puts a queued message in pending; not_taken, refused and
// link_down put it back in the queue, while done and withdrawn end it. status_of, cancel and
// not_withdrawn answer by where the message sits and who sent it. Held lines live apart in
// r.lines, with a cap for each mailbox.
TEST(BusOutcome, RefusalsBackOffAndTokensGuardTheTimer) {
  Registry r = model::new_registry();
  r.mailboxes = {online("mb-r", 1)};
  r.queues["mb-r"] = {msg("m-1", A, 0)};
  const std::uint64_t waits[] = {5000, 10'000, 20'000, 40'000, 60'000, 60'000};
  std::uint64_t now = 1'000;
  // Odd rounds go back through refused and even ones through not_taken, so both must feed one
  // shared count and one shared wait.
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    ASSERT_EQ(model::to_link(r, "mb-r", "o", now).size(), 1u) << i;
    // The token is the time given to to_link. A timer armed for an earlier hand-over carries an
    // older time and must not pull back the present one.
    EXPECT_FALSE(model::not_taken(r, "mb-r", "m-1", now + 1, now + 10'000));  // another token
    EXPECT_TRUE(r.pending.contains("mb-r"));
    if (i % 2) {
      EXPECT_TRUE(model::refused(r, "mb-r", "m-1", now + 10));
    } else {
      EXPECT_TRUE(model::not_taken(r, "mb-r", "m-1", now, now + 10));
    }
    const auto& retry = r.queues["mb-r"][0].retry;
    // The last field stays at 1'010, the time of the first refusal, while the count and the next
    // try move on. Round 0 ends at 1'010 and waits until 6'010; round 1 ends at 6'020 and waits
    // until 16'020.
    EXPECT_EQ(retry, (model::Retry{static_cast<std::uint32_t>(i + 1), now + 10 + waits[i], 1'010})) << i;
    EXPECT_TRUE(model::to_link(r, "mb-r", "o", now + 10 + waits[i] - 1).empty());
    now += 10 + waits[i];
  }
  // Taken: the timer no longer returns it.
  ASSERT_EQ(model::to_link(r, "mb-r", "o", now).size(), 1u);
  EXPECT_TRUE(model::taken(r, "mb-r", "m-1", now));
  EXPECT_FALSE(model::not_taken(r, "mb-r", "m-1", now, now + 10'000));
  EXPECT_FALSE(model::refused(r, "mb-x", "m-1", now));
}

// Two notes share the id m-1, so done must pick one: only the later is marked. The recorded turn
// extends the message's chain by its sender, from {mb-z} at depth 1 to {mb-z, mb-a} at 2.
TEST(BusOutcome, DoneMarksTheNewestNoteAndRecordsTheTurn) {
  Registry r = model::new_registry();
  r.mailboxes = {online("mb-r", 1)};
  model::note_sent(r, A, "m-1", "mb-r", {}, 1);
  model::note_sent(r, A, "m-1", "mb-r", {}, 2);
  auto q = msg("m-1", A, 1, BusLevel::urg);
  q.chain = Chain{{"mb-z"}, 1};
  r.pending["mb-r"] = {Pending{q, Via::Taken, 5, "o"}};
  ASSERT_TRUE(model::briefed(r, "mb-r", "m-1", "a", 6));
  const auto got = model::done(r, "mb-r", "m-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->chain, q.chain);
  EXPECT_FALSE(r.sent_log[0].delivered);
  EXPECT_TRUE(r.sent_log[1].delivered);
  EXPECT_EQ(r.mailboxes[0].turns.back(), (model::Turn{"m-1", Chain{{"mb-z", "mb-a"}, 2}}));
  EXPECT_TRUE(r.pending.empty());
  EXPECT_TRUE(r.briefs.empty());
  EXPECT_EQ(model::status_of(r, A, "m-1"), "delivered");
  // Given back by a link going down: done finds nothing, the copy stays queued.
  r.pending["mb-r"] = {Pending{msg("m-2", A, 1), Via::Sent, 5, "o"}};
  model::link_down(r, "mb-r");
  EXPECT_FALSE(model::done(r, "mb-r", "m-2"));
  EXPECT_EQ(queue_ids(r, "mb-r"), (std::vector<std::string>{"m-2"}));
}

// The last Pending field says whether the message is held whole. Withdrawing needs both that flag
// and the user as sender, so m-s fails on the sender and m-n on the flag.
TEST(BusOutcome, WithdrawCancelAndStatus) {
  Registry r = model::new_registry();
  r.mailboxes = {online("mb-r", 1)};
  model::log_host(r, ombrel_proto::BusMessage{"m-w", 1, "host", "", "mb-r", "", "t", std::nullopt, {}});
  model::log_host(r, ombrel_proto::BusMessage{"m-q", 1, "host", "", "mb-r", "", "t", std::nullopt, {}});
  r.pending["mb-r"] = {Pending{msg("m-w", Sender::host(), 1), Via::Sent, 5, "o", true},
                       Pending{msg("m-n", Sender::host(), 1), Via::Sent, 5, "o", false},
                       Pending{msg("m-s", A, 1), Via::Sent, 5, "o", true},
                       Pending{msg("m-t", A, 1), Via::Taken, 5, "o"}};
  r.queues["mb-r"] = {msg("m-q", Sender::host(), 2), msg("m-a", A, 2)};
  r.asks = {model::Ask{"m-k", "mb-a", 3, {model::AskWhat::Message{"mb-r", "t"}}}};

  // Another sender's message reads as "unknown", the same answer as for an id that does not exist.
  const struct {
    Sender sender;
    std::string id, status;
  } statuses[] = {
      {Sender::host(), "m-q", "queued"},   {A, "m-q", "unknown"},        {A, "m-a", "queued"},
      {A, "m-k", "asked"},                 {Sender::host(), "m-k", "unknown"}, {A, "m-s", "sent"},
      {A, "m-t", "at-plugin"},             {Sender::mailbox("mb-b"), "m-t", "unknown"},
  };
  for (const auto& c : statuses) EXPECT_EQ(model::status_of(r, c.sender, c.id), c.status) << c.id;

  EXPECT_EQ(model::held_whole(r, "m-w"), "mb-r");
  EXPECT_EQ(model::held_whole(r, "m-s"), std::nullopt);
  EXPECT_FALSE(model::withdrawn(r, "mb-r", "m-s"));  // not the user's
  EXPECT_FALSE(model::withdrawn(r, "mb-r", "m-n"));  // not whole
  EXPECT_TRUE(model::withdrawn(r, "mb-r", "m-w"));
  EXPECT_EQ(r.host[0].status, BusMessageStatus(BusMessageStatus::Canceled{}));

  EXPECT_TRUE(model::cancel(r, A, "m-k"));
  EXPECT_TRUE(r.asks.empty());
  EXPECT_TRUE(model::cancel(r, Sender::host(), "m-q"));
  // r.host[1] is m-q because the entries keep the order of the log_host calls above.
  EXPECT_EQ(r.host[1].status, BusMessageStatus(BusMessageStatus::Canceled{}));
  EXPECT_FALSE(model::cancel(r, A, "m-s"));
  // The reason depends on the Via of the pending copy: Sent may still come back, so a retry makes
  // sense, while Taken may not.
  EXPECT_EQ(model::not_withdrawn(r, A, "m-s"), "the message is on its way to the session; try again in a moment");
  EXPECT_EQ(model::not_withdrawn(r, A, "m-t"), "the message already reached the session");
  EXPECT_EQ(model::not_withdrawn(r, A, "m-zz"), "no message of yours with that id is waiting");
  EXPECT_TRUE(model::quiet_if_sent(r, "mb-r", "m-s"));
  EXPECT_FALSE(model::quiet_if_sent(r, "mb-r", "m-a"));  // queued, untouched
}

TEST(BusHeldLines, FiveAtMostNoneWhileMailIsOff) {
  Registry r = model::new_registry();
  r.mailboxes = {online("mb-r", 1)};
  auto line = [](int n) { return model::Line{"m-" + std::to_string(n), "line", {}}; };
  auto ids = [&](const std::vector<model::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.id);
    return out;
  };
  for (int i = 1; i <= 6; ++i) model::hold_line(r, "mb-r", line(i));
  EXPECT_EQ(ids(r.lines["mb-r"]), (std::vector<std::string>{"m-2", "m-3", "m-4", "m-5", "m-6"}));
  r.mailboxes[0].mail_off = true;
  // Lines are kept, not dropped, while mail is off: the same five come out once it is on again.
  EXPECT_TRUE(model::take_lines(r, "mb-r").empty());
  r.mailboxes[0].mail_off = false;
  auto taken = model::take_lines(r, "mb-r");
  EXPECT_EQ(taken.size(), 5u);
  EXPECT_FALSE(r.lines.contains("mb-r"));
  taken.resize(3);
  for (int i = 7; i <= 10; ++i) model::hold_line(r, "mb-r", line(i));
  // Returned lines go in front of newer ones, then the cap drops the oldest. Here m-2, m-3, m-4
  // plus m-7 to m-10 make seven, so m-2 and m-3 go.
  model::return_lines(r, "mb-r", taken);
  EXPECT_EQ(ids(r.lines["mb-r"]), (std::vector<std::string>{"m-4", "m-7", "m-8", "m-9", "m-10"}));
  // Returning nothing must not leave an empty entry behind.
  model::return_lines(r, "mb-q", {});
  EXPECT_FALSE(r.lines.contains("mb-q"));
  EXPECT_TRUE(model::take_lines(r, "mb-q").empty());
  EXPECT_FALSE(r.lines.contains("mb-q"));
}

}  // namespace
}  // namespace bus_model_test
