// Expiry of queued and taken messages and of questions, the sweep of offline
// mailboxes and retired addresses, and the state after loading a bus file
// written by the store.
#include <gtest/gtest.h>

#include "bus_model_support.hpp"
#include "common/log_capture.hpp"
#include "runner/bus/model/expiry.hpp"
#include "runner/bus/model/user_log.hpp"
#include "runner/bus/store.hpp"
#include "temp_dir.hpp"

namespace bus_model_test {
namespace {

using model::Pending;
using model::Undelivered;
using R = model::UndeliveredReason;
using ombrel_proto::BusMessageStatus;
using ombrel_proto::Via;

constexpr std::uint64_t kExpiryT = 100'000'000;

// A queued message normally lasts 300'000 ms from its send time, so 299'999 is the last kept
// millisecond. A link lifts that limit until the message has been refused, but mail off applies it
// even to a linked mailbox. The reason depends on the mailbox as well as the message: the same
// coming_up flag gives NeverCameUp online and NotTaken offline.
TEST(BusExpiry, QueuedMessagesExpireWithTheirReason) {
  const struct {
    std::string name;
    bool online, mail_off, linked, coming_up;
    std::uint32_t refused;
    // Where the limit counts from once a link has refused the message. In the last row this is T +
    // 400'000, so expiry comes at 400'000 + 300'000 = 700'000 ms after T, one past its
    // stays_until.
    std::uint64_t since;
    std::uint64_t stays_until;  // last time it is kept (ms after T)
    R reason;
  } cases[] = {
      {"offline", false, false, false, false, 0, 0, 299'999, R::NotTaken},
      {"mail off", true, true, true, false, 0, 0, 299'999, R::MailOff},
      {"coming up online", true, false, false, true, 0, 0, 299'999, R::NeverCameUp},
      {"coming up offline", false, false, false, true, 0, 0, 299'999, R::NotTaken},
      {"linked never refused", true, false, true, false, 0, 0, 10'000'000'000, R::NotTaken},
      {"linked refused", true, false, true, false, 1, kExpiryT + 400'000, 699'999, R::NotTaken},
  };
  for (const auto& c : cases) {
    // Both times get a fresh registry, so the first pass can't affect the second. The
    // 10'000'000'000 of the never refused row is no limit, just a time far beyond the others, so
    // that row has no expected expiry.
    for (const std::uint64_t at : {c.stays_until, c.stays_until + 1}) {
      Registry r = model::new_registry();
      r.mailboxes = {c.online ? online("mb-r", 1) : offline("mb-r", 1)};
      r.mailboxes[0].mail_off = c.mail_off;
      auto q = msg("m-1", A, kExpiryT);
      q.coming_up = c.coming_up;
      q.retry = {c.refused, 0, c.since};
      r.queues["mb-r"] = {q};
      std::set<std::string, std::less<>> linked;
      if (c.linked) linked.insert("mb-r");
      const auto out = model::expire_messages(r, kExpiryT + at, linked);
      if (at == c.stays_until) {
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_EQ(queue_ids(r, "mb-r").size(), 1u) << c.name;
      } else if (c.stays_until < 10'000'000'000) {
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0], (Undelivered{A, c.reason, "m-1", "mb-r", {}})) << c.name;
        // An emptied queue loses its map entry; no empty vector stays behind under the mailbox.
        EXPECT_FALSE(r.queues.contains("mb-r")) << c.name;
      }
    }
  }
}

// Three lifetimes meet here: a message question runs out 300'000 ms after it was asked, a taken
// message is given up by 1'800'000 ms (30 minutes) after it was taken, and a sent one has no limit
// in this call.
TEST(BusExpiry, TakenMessagesAndQuestions) {
  Registry r = model::new_registry();
  r.mailboxes = {online("mb-r", 1)};
  model::log_host(r, ombrel_proto::BusMessage{"m-t", 1, "host", "", "mb-r", "", "t", std::nullopt, {}});
  r.pending["mb-r"] = {Pending{msg("m-t", Sender::host(), 0), Via::Taken, kExpiryT, "o"},
                       Pending{msg("m-s", A, 0), Via::Sent, 0, "o"}};
  // Both questions are equally old, but expire_messages handles just the message one; the spawn
  // question stays in r.asks for expire_asks.
  r.asks = {model::Ask{"m-k", "pv-x", kExpiryT, {model::AskWhat::Message{"mb-r", "t"}}},
            model::Ask{"a-1", "mb-a", kExpiryT, {model::AskWhat::Spawn{"claude", "/", "x"}}}};
  EXPECT_TRUE(model::expire_messages(r, kExpiryT + 299'999, {}).empty());
  auto out = model::expire_messages(r, kExpiryT + 300'000, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Undelivered{Sender::provider("pv-x"), R::NotLetThrough, "m-k", "mb-r", {}}));
  ASSERT_EQ(r.asks.size(), 1u);
  // The age of m-t counts from when it was taken (T), not from its send time 0; by send time it
  // would have been over 30 minutes old in the calls above.
  out = model::expire_messages(r, kExpiryT + 1'800'000, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, R::NotConfirmed);
  EXPECT_EQ(r.pending["mb-r"].size(), 1u);  // the sent one stays however old
  EXPECT_EQ(r.host[0].status, BusMessageStatus(BusMessageStatus::Expired{}));
}

// An offline mailbox goes once its retention has fully passed: 86'400'000 ms is 24 hours, and one
// millisecond less keeps it. The permanent mb-p stays although it has been offline since 1.
TEST(BusExpiry, SweepTakesRunOutMailboxesAndForgetsOldAddresses) {
  Registry r = model::new_registry();
  r.mailboxes = {offline("mb-a", kExpiryT), offline("mb-p", 1, Retention::permanent()), online("mb-on", 1),
                 offline("mb-s", kExpiryT)};
  // A sid: key belongs to one session, so no later session could claim the address by it. The
  // sweep removes mb-s without a retired entry, while mb-a leaves one under its durable key.
  r.mailboxes[3].durable = "sid:00";
  r.retired["old"] = model::Retired{"mb-old", kExpiryT - 7'776'000'000 + 86'400'000};
  r.queues["mb-a"] = {msg("m-1", A, kExpiryT)};
  EXPECT_TRUE(model::sweep(r, kExpiryT + 86'399'999).empty());
  EXPECT_EQ(r.mailboxes.size(), 4u);
  auto out = model::sweep(r, kExpiryT + 86'400'000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].mailbox.id, "mb-a");
  EXPECT_EQ(ids_of(out[0].undelivered), (std::vector<std::string>{"m-1"}));
  EXPECT_EQ(out[1].mailbox.id, "mb-s");
  EXPECT_EQ(r.mailboxes.size(), 2u);
  EXPECT_EQ(r.retired.size(), 1u);  // "old" reached 90 days; mb-s keyed by a session id
  EXPECT_EQ(r.retired.at("d-mb-a"), (model::Retired{"mb-a", kExpiryT + 86'400'000}));
}

TEST(BusExpiry, LoadingAFileGivesAnOfflineUnboundBus) {
  ombrel_test::TempDir dir;
  const auto path = dir / "bus.json";
  Registry r = model::new_registry();
  r.names_v = 0;
  r.mailboxes = {online("mb-r", 1), offline("mb-o", 7)};
  r.queues["mb-r"] = {msg("m-1", A, 1), msg("m-2", Sender::provider("pv-x"), 2), msg("m-3", Sender::host(), 3)};
  // Neither this queue nor the next survives loading: mb-gone has no mailbox and mb-o holds
  // nothing.
  r.queues["mb-gone"] = {msg("m-9", A, 1)};
  r.queues["mb-o"] = {};
  auto quiet = msg("m-0", Sender::host(), 0);
  quiet.quiet = true;
  // A message in hand at save time returns to the front of the queue on load, with quiet cleared.
  r.pending["mb-r"] = {Pending{quiet, Via::Taken, 5, "o"}};
  model::log_host(r, ombrel_proto::BusMessage{"m-0", 0, "host", "", "mb-r", "", "t", std::nullopt,
                                              BusMessageStatus::Taken{}});
  const auto text = store::to_json(r);
  // Mail from providers is written in a section of its own. Its pos is the index in the queue
  // (m-1, m-2, m-3), not counting the in-hand m-0, and lets loading put m-2 back between its
  // neighbours.
  EXPECT_NE(text.find(R"("from_providers":{"queues":{"mb-r":[{"at":2,"from":{"id":"pv-x","kind":"provider"},"id":"m-2","pos":1,)"),
            std::string::npos)
      << text;
  ASSERT_TRUE(store::write(path, text));

  const auto got = store::load(path, Limits{}, kExpiryT);
  EXPECT_EQ(got.names_v, 3u);
  EXPECT_EQ(got.limits, Limits{});
  for (const auto& m : got.mailboxes) EXPECT_FALSE(m.session) << m.id;
  // mb-r was online when saved, so its offline time starts at the load; mb-o was already offline
  // and keeps its 7.
  EXPECT_EQ(got.mailboxes[0].offline_since, kExpiryT);
  EXPECT_EQ(got.mailboxes[1].offline_since, 7u);
  EXPECT_EQ(queue_ids(got, "mb-r"), (std::vector<std::string>{"m-0", "m-1", "m-2", "m-3"}));
  EXPECT_FALSE(got.queues.at("mb-r")[0].quiet);
  EXPECT_FALSE(got.queues.contains("mb-gone"));
  EXPECT_FALSE(got.queues.contains("mb-o"));
  EXPECT_TRUE(got.pending.empty());
  // Taken goes back to Queued with the deadline 0 + 300'000, counted from the send time and not
  // from the load.
  EXPECT_EQ(got.host[0].status, BusMessageStatus(BusMessageStatus::Queued{300'000}));

  // {"mailboxes":[]} loads without a word; an empty file is corrupt.
  ombrel_test::LogCapture capture("trace");
  ombrel_test::TempDir other;
  store::write(other / "bus.json", R"({"mailboxes":[]})");
  // Fields absent from the file take the defaults of new_registry. The capture must exist before
  // this call to see what load logs.
  EXPECT_EQ(store::load(other / "bus.json", Limits{}, kExpiryT), model::new_registry());
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace bus_model_test
