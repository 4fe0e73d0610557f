// Delivery into hand and onto the link: the delivery order (checked against
// a brute-force reference on shuffled queues), what one call to the link
// picks, busy mailboxes, back-off, draining, taking into hand, briefs, and
// links coming up and going down.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bus_model_support.hpp"
#include "runner/bus/model/deliver.hpp"
#include "runner/bus/model/user_log.hpp"

namespace bus_model_test {
namespace {

using model::Pending;
using ombrel_proto::BusMessageStatus;
using ombrel_proto::Via;

constexpr std::uint64_t T = 10'000'000;
const Sender B = Sender::mailbox("mb-b");

std::vector<std::string> ordered_ids(const std::vector<Queued>& q, std::uint64_t now) {
  std::vector<std::string> out;
  for (const auto& [pos, level] : model::order(q, now)) out.push_back(q[pos].id);
  return out;
}

TEST(BusDeliver, OrderCases) {
  using V = std::vector<std::string>;
  // A lo message sent 9 minutes ago after a later norm one; at 10 minutes it
  // sorts as norm, by its earlier time.
  std::vector<Queued> q = {msg("lo", A, T, BusLevel::lo), msg("norm", B, T + 60'000)};
  EXPECT_EQ(ordered_ids(q, T + 540'000), (V{"norm", "lo"}));
  EXPECT_EQ(ordered_ids(q, T + 600'000), (V{"lo", "norm"}));
  // A later urgent message lifts its sender's earlier one.
  q = {msg("a1", A, 1, BusLevel::lo), msg("a2", A, 2, BusLevel::urg), msg("b0", B, 0, BusLevel::hi)};
  EXPECT_EQ(ordered_ids(q, 3), (V{"a1", "a2", "b0"}));
  // Equal time and level keep queue order.
  q = {msg("x", A, 5), msg("y", B, 5), msg("z", Sender::host(), 5)};
  EXPECT_EQ(ordered_ids(q, 5), (V{"x", "y", "z"}));
}

// The reference: the effective level by definition, then a plain sort by
// (level desc, at, position).
std::vector<std::pair<std::size_t, BusLevel>> reference_order(const std::vector<Queued>& q, std::uint64_t now) {
  auto aged = [&](const Queued& m) {
    return m.level == BusLevel::lo && now >= m.at + 600'000 ? BusLevel(BusLevel::norm) : m.level;
  };
  std::vector<std::tuple<int, std::uint64_t, std::size_t>> keys;
  std::vector<BusLevel> eff(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    BusLevel best = aged(q[i]);
    for (std::size_t j = 0; j < q.size(); ++j) {
      const bool same = q[i].from == q[j].from;
      const bool not_before = std::make_pair(q[j].at, j) >= std::make_pair(q[i].at, i);
      if (same && not_before) best = std::max(best, aged(q[j]));
    }
    eff[i] = best;
    keys.emplace_back(-static_cast<int>(best.value), q[i].at, i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<std::size_t, BusLevel>> out;
  for (const auto& k : keys) out.emplace_back(std::get<2>(k), eff[std::get<2>(k)]);
  return out;
}

TEST(BusDeliver, OrderAgreesWithABruteForceReferenceOnShuffledQueues) {
  std::mt19937_64 rng(77);
  const Sender senders[] = {A, B, Sender::host(), Sender::provider("pv-x")};
  for (int run = 0; run < 2000; ++run) {
    std::vector<Queued> q;
    const auto n = rng() % 9;
    for (std::size_t i = 0; i < n; ++i)
      q.push_back(msg("m" + std::to_string(i), senders[rng() % 4], rng() % 1'300'000,
                      BusLevel(static_cast<BusLevel::Value>(rng() % 4))));
    std::shuffle(q.begin(), q.end(), rng);
    const std::uint64_t now = rng() % 2'000'000;
    const auto got = model::order(q, now);
    ASSERT_EQ(got, reference_order(q, now)) << run;
    // Each sender's messages keep their (at, position) order; no level rises
    // above the highest of its sender's.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      for (std::size_t j = i + 1; j < got.size(); ++j) {
        if (q[got[i].first].from != q[got[j].first].from) continue;
        ASSERT_LE(std::make_pair(q[got[i].first].at, got[i].first), std::make_pair(q[got[j].first].at, got[j].first));
      }
    }
  }
}

TEST(BusDeliver, ToLinkPicksOneOrARunOfUrgentOnes) {
  Registry r = model::new_registry();
  r.mailboxes = {online("mb-r", 1)};
  r.queues["mb-r"] = {msg("a1", A, 1, BusLevel::lo), msg("a2", A, 2, BusLevel::urg), msg("b0", B, 0, BusLevel::hi)};
  EXPECT_EQ(ids_of(model::to_link(r, "mb-r", "o1", 10)), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(queue_ids(r, "mb-r"), (std::vector<std::string>{"b0"}));
  ASSERT_EQ(r.pending["mb-r"].size(), 2u);
  EXPECT_EQ(r.pending["mb-r"][0].stage, Via::Sent);
  EXPECT_EQ(r.pending["mb-r"][0].owner, "o1");
  EXPECT_EQ(r.pending["mb-r"][0].since, 10u);
  // Busy with sent entries: b0 waits; an urgent one still goes.
  EXPECT_TRUE(model::to_link(r, "mb-r", "o1", 11).empty());
  r.queues["mb-r"].push_back(msg("u", Sender::host(), 12, BusLevel::urg));
  EXPECT_EQ(ids_of(model::to_link(r, "mb-r", "o1", 12)), (std::vector<std::string>{"u"}));
  // Once every entry was taken more than the grace ago, b0 goes.
  for (const auto* id : {"a1", "a2", "u"}) EXPECT_TRUE(model::taken(r, "mb-r", id, 100));
  EXPECT_TRUE(model::to_link(r, "mb-r", "o1", 100 + 299'999).empty());
  EXPECT_EQ(ids_of(model::to_link(r, "mb-r", "o1", 100 + 300'000)), (std::vector<std::string>{"b0"}));
  EXPECT_FALSE(r.queues.contains("mb-r"));

  // The first in order not yet due: nothing, even with a due urgent one.
  r.pending.clear();
  r.queues["mb-r"] = {msg("late", A, 1, BusLevel::urg), msg("due", B, 2, BusLevel::urg)};
  r.queues["mb-r"][0].retry.not_before = 1000;
  EXPECT_TRUE(model::to_link(r, "mb-r", "o1", 999).empty());
  // Mail off: nothing comes out.
  r.mailboxes[0].mail_off = true;
  EXPECT_TRUE(model::to_link(r, "mb-r", "o1", 2000).empty());
  EXPECT_TRUE(model::take_to_hand(r, "mb-r", 2000).empty());
  EXPECT_EQ(queue_ids(r, "mb-r").size(), 2u);
}

TEST(BusDeliver, DrainHandsAndCounts) {
  Registry r = model::new_registry();
  r.mailboxes = {online("mb-r", 1), offline("mb-o", 1), online("mb-l", 3)};
  r.queues["mb-r"] = {msg("n", A, 1), msg("u", B, 2, BusLevel::urg)};
  r.lines["mb-l"] = {};
  auto due = model::due(r);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].first, "mb-r");
  EXPECT_EQ(due[1].first, "mb-l");
  EXPECT_EQ(due[1].second, sid(3));
  auto hand = model::take_to_hand(r, "mb-r", 3);
  ASSERT_EQ(ids_of(hand), (std::vector<std::string>{"u", "n"}));
  EXPECT_EQ(hand[0].level, BusLevel::hi);
  EXPECT_EQ(model::queued(r, "mb-r"), 2u);
  EXPECT_TRUE(model::take_to_hand(r, "mb-r", 4).empty());
  EXPECT_EQ(r.in_hand["mb-r"], 2u);
  r.queues["mb-r"] = {msg("x", A, 5)};
  EXPECT_EQ(model::queued(r, "mb-r"), 3u);
  EXPECT_EQ(model::queued(r, "mb-none"), 0u);
}

TEST(BusDeliver, BriefsAndLinksComingAndGoing) {
  Registry r = model::new_registry();
  r.mailboxes = {online("mb-r", 1)};
  auto mine = msg("m-u", Sender::host(), 100, BusLevel::urg);
  model::log_host(r, ombrel_proto::BusMessage{"m-u", 100, "host", "", "mb-r", "", "t", std::nullopt, {}});
  r.pending["mb-r"] = {Pending{mine, Via::Sent, 200, "o1"}, Pending{msg("m-s", A, 1), Via::Sent, 200, "o1"},
                       Pending{msg("m-t", A, 2, BusLevel::hi), Via::Taken, 200, "o2"}};
  r.pending["mb-r"][0].q.quiet = true;
  r.queues["mb-r"] = {msg("m-q", B, 3)};
  r.queues["mb-r"][0].retry = {2, 99'999, 7};

  EXPECT_FALSE(model::briefed(r, "mb-r", "m-t", "A", 300));  // not urgent
  EXPECT_TRUE(model::briefed(r, "mb-r", "m-u", "You", 300));
  EXPECT_EQ(r.briefs["mb-r"], (model::Brief{"m-u", "host", "You", 300}));
  EXPECT_TRUE(model::taken(r, "mb-r", "m-u", 400));
  EXPECT_TRUE(model::taken(r, "mb-r", "m-u", 500));
  EXPECT_EQ(r.pending["mb-r"][0].since, 400u);
  EXPECT_EQ(r.host[0].status, BusMessageStatus(BusMessageStatus::Taken{}));
  EXPECT_FALSE(model::taken(r, "mb-r", "m-none", 500));

  // Going down gives back everything in hand, taken or not: the user's log
  // shows the taken message queued again, and its brief goes.
  EXPECT_EQ(model::link_down(r, "mb-r"), 3u);
  ASSERT_EQ(queue_ids(r, "mb-r"), (std::vector<std::string>{"m-u", "m-s", "m-t", "m-q"}));
  EXPECT_FALSE(r.pending.contains("mb-r"));
  EXPECT_FALSE(r.queues["mb-r"][0].quiet);
  EXPECT_EQ(r.host[0].status, BusMessageStatus(BusMessageStatus::Queued{100 + 300'000}));
  EXPECT_FALSE(r.briefs.contains("mb-r"));
  EXPECT_EQ(model::link_down(r, "mb-r"), 0u);

  // Coming up with o2 keeps o2's taken entries, gives back the others,
  // clears the back-off.
  r.pending["mb-r"] = {Pending{msg("m-x", A, 4), Via::Taken, 500, "o2"},
                       Pending{msg("m-y", A, 5), Via::Taken, 500, "o1"},
                       Pending{msg("m-z", A, 6), Via::Sent, 500, "o2"}};
  const auto again = model::link_up(r, "mb-r", "o2");
  EXPECT_EQ(ids_of(again), (std::vector<std::string>{"m-x"}));
  ASSERT_EQ(queue_ids(r, "mb-r"), (std::vector<std::string>{"m-y", "m-z", "m-u", "m-s", "m-t", "m-q"}));
  EXPECT_EQ(r.queues["mb-r"][5].retry, (model::Retry{2, 0, 7}));

  model::requeue(r, "mb-empty", {});
  EXPECT_FALSE(r.queues.contains("mb-empty"));
}

}  // namespace
}  // namespace bus_model_test
