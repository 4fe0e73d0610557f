// Pending approvals: peer keys, holds on guessing (by id, by peer, in all)
// with their notices, and the waiting requests with their limits and
// replacements. The clock is moved by hand, so the 900 s cases do not wait.
#include "hub/pending.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/log_capture.hpp"
#include "hub/stores_support.hpp"

namespace {

using namespace ombrel_hub_engine::pending;
using ombrel_hub_engine::control::ControlBus;
using hub_test::drain;
using std::chrono::seconds;

// A key groups the addresses that the per-peer limits count together. IPv4 keeps the whole
// address, while IPv6 keeps only its first four groups, so 2001:db8:1:2::5 and
// 2001:db8:1:2:ffff::9 share one key. An IPv4 address mapped into IPv6 gets the plain IPv4 key,
// and a text that does not parse is its own key, unchanged.
TEST(Pending, PeerKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"},
      {"2001:0DB8:0001:0002:0:0:0:1", "2001:db8:1:2::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::1", "0:0:0:0::/64"},
      {"not an address", "not an address"},
      {"192.0.2.7:80", "192.0.2.7:80"},  // only a text that is wholly an address counts
      {" 192.0.2.7", " 192.0.2.7"},
      {"", ""},
  };
  for (const auto& [addr, key] : cases) EXPECT_EQ(peer_key(addr), key) << addr;
  // The length 11 covers the nine characters of the address, the NUL and the x. A parse that
  // stopped at the NUL would see a good address and drop the rest, so the whole text has to come
  // back.
  EXPECT_EQ(peer_key(std::string("192.0.2.7\0x", 11)), std::string("192.0.2.7\0x", 11));
}

// A store on a clock the test moves, and a subscriber to what it announces.
struct Fixture {
  // The start lies far above zero, so taking the 900 s window off it never gives a negative time.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  ControlBus bus;
  // The subscription is made before the store exists, so the first drain sees everything the store
  // has announced.
  ControlBus::Receiver events = bus.subscribe();
  // The lambda holds the address of this Fixture and reads now at each call. Moving the clock
  // therefore takes effect at once, and a Fixture must not be copied or moved. The store is
  // declared last because it needs the bus.
  PendingStore store = PendingStore::with_bus(bus, [this] { return now; });
};

std::string peer_n(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

// The three attempts come from three peers, so it is the count by id that brings the hold. The
// third attempt is still let through and raises the notice; the fourth is the first one refused.
TEST(Pending, ThreeUnansweredAttemptsHoldAnIdForGood) {
  ombrel_test::LogCapture log("warn");
  Fixture f;
  EXPECT_TRUE(f.store.begin_nonce("r1", "192.0.2.7"));
  EXPECT_TRUE(f.store.begin_nonce("r1", "198.51.100.1"));
  EXPECT_FALSE(f.store.pairing_locked("r1", "192.0.2.7"));
  EXPECT_TRUE(f.store.begin_nonce("r1", "2001:db8:1:2::5"));  // the third
  EXPECT_FALSE(f.store.begin_nonce("r1", "203.0.113.9"));
  EXPECT_TRUE(f.store.pairing_locked("r1", "203.0.113.9"));
  f.now += seconds(901);
  EXPECT_TRUE(f.store.pairing_locked("r1", "203.0.113.9"));  // an id hold does not lift
  EXPECT_FALSE(f.store.begin_nonce("r1", "203.0.113.9"));
  // Another id from the same peer stays free, since this hold belongs to the id alone.
  EXPECT_FALSE(f.store.pairing_locked("r2", "203.0.113.9"));

  const auto rows = f.store.entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(std::regex_match(rows[0].req_id, std::regex("lock-id:r1-[0-9a-f]{32}"))) << rows[0].req_id;
  // The suffix of req_id is random, so the expected row borrows it from the actual one. The peer
  // is the key of the third attempt, which set off the hold, and not that of the refused ones
  // after it.
  EXPECT_EQ(rows[0], (PendingEntry{rows[0].req_id, "r1", "2001:db8:1:2::/64", "", "", "", PendingKind::Runner, 3u}));
  // Exactly one event is expected, although two more attempts were refused after the hold began.
  EXPECT_EQ(drain(f.events), (std::vector<std::string>{
                                 R"({"ev":"pending_added","pending":{"req_id":")" + rows[0].req_id +
                                 R"(","id":"r1","peer":"2001:db8:1:2::/64","hostname":"","platform":"","code":"",)"
                                 R"("kind":"runner","locked_after":3}})"}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            " WARN ombrel_hub_engine::pending: pairing HELD BACK: attempts reached the hub's nonce without the "
            "operator deciding - possibly someone guessing at the code id=\"r1\" peer=\"2001:db8:1:2::/64\" "
            "attempts=3");
}

// Six attempts from one peer stay below the ten that hold a peer, so both notices are for ids. The
// two refused attempts that follow add no further rows or events.
TEST(Pending, EachHeldIdGetsItsOwnNoticeOnce) {
  Fixture f;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.store.begin_nonce("a", "192.0.2.7"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.store.begin_nonce("b", "192.0.2.7"));
  EXPECT_FALSE(f.store.begin_nonce("a", "192.0.2.7"));
  EXPECT_FALSE(f.store.begin_nonce("b", "192.0.2.8"));
  const auto rows = f.store.entries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].req_id.starts_with("lock-id:a-"));
  EXPECT_TRUE(rows[1].req_id.starts_with("lock-id:b-"));
  EXPECT_EQ(drain(f.events).size(), 2u);
}

// Each attempt names another id, so no id comes near three and only the count by peer can hold.
// The records are made at seconds 0 to 9, and the clock stands at 10 after the loop.
TEST(Pending, TenAttemptsFromOnePeerHoldItUntilTheyAge) {
  Fixture f;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(f.store.begin_nonce("id" + std::to_string(i), "192.0.2.7")) << i;
    f.now += seconds(1);
  }
  EXPECT_FALSE(f.store.begin_nonce("id10", "192.0.2.7"));
  EXPECT_TRUE(f.store.pairing_locked("fresh", "192.0.2.7"));
  EXPECT_FALSE(f.store.pairing_locked("fresh", "192.0.2.8"));
  auto rows = f.store.entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].req_id.starts_with("lock-peer:192.0.2.7-"));
  EXPECT_EQ(rows[0].id, "");
  EXPECT_EQ(rows[0].peer, "192.0.2.7");
  EXPECT_EQ(rows[0].locked_after, 10u);

  // The first record was made 10 s ago; 890 s on it is 900 s old and goes.
  f.now += seconds(889);
  EXPECT_TRUE(f.store.pairing_locked("fresh", "192.0.2.7"));
  f.now += seconds(1);
  // Nine records remain, those of seconds 1 to 9. The refused attempt at second 10 left none: had
  // it counted, there would still be ten and the peer would still be held.
  EXPECT_FALSE(f.store.pairing_locked("fresh", "192.0.2.7"));
  EXPECT_TRUE(f.store.begin_nonce("fresh", "192.0.2.7"));  // the tenth again: no second notice
  // The notice outlives the hold that raised it; the row does not go when the records age.
  EXPECT_EQ(f.store.entries().size(), 1u);
}

// No id or peer repeats, so only the count over everyone is at work. At 30 it raises a notice but
// still lets attempts in, and at 300 it refuses them.
TEST(Pending, ThirtyAttemptsRaiseANoticeAndThreeHundredHoldEveryone) {
  Fixture f;
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(f.store.begin_nonce("id" + std::to_string(i), peer_n(i)));
  EXPECT_TRUE(f.store.entries().empty());
  ASSERT_TRUE(f.store.begin_nonce("id29", peer_n(29)));
  auto rows = f.store.entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(std::regex_match(rows[0].req_id, std::regex("lock-all-[0-9a-f]{32}")));
  EXPECT_EQ(rows[0].locked_after, 30u);
  EXPECT_EQ(rows[0].peer, "");
  for (int i = 30; i < 300; ++i) ASSERT_TRUE(f.store.begin_nonce("id" + std::to_string(i), peer_n(i))) << i;
  EXPECT_EQ(f.store.entries().size(), 1u);  // the all notice stays the one row
  EXPECT_FALSE(f.store.begin_nonce("other", "198.51.100.1"));
  EXPECT_TRUE(f.store.pairing_locked("other", "198.51.100.1"));
  // The clock stood still during the loops, so all 300 records reach the age of 900 s together and
  // the hold lifts in one step.
  f.now += seconds(900);
  EXPECT_FALSE(f.store.pairing_locked("other", "198.51.100.1"));
  EXPECT_TRUE(f.store.begin_nonce("other", "198.51.100.1"));
}

// Three attempts on one id would hold it, but answering the first takes its record away, which
// leaves two. The number that begin_nonce returned is what names the record.
TEST(Pending, AnsweredAttemptsCountTowardNoHold) {
  Fixture f;
  auto first = f.store.begin_nonce("r1", "192.0.2.7");
  ASSERT_TRUE(first);
  ASSERT_TRUE(f.store.begin_nonce("r1", "192.0.2.7"));
  f.store.nonce_answered(*first);
  f.store.nonce_answered(999);  // no record has it
  ASSERT_TRUE(f.store.begin_nonce("r1", "192.0.2.7"));
  EXPECT_FALSE(f.store.pairing_locked("r1", "192.0.2.7"));
  EXPECT_TRUE(f.store.entries().empty());
}

// A waiting request carries no locked_after; in the rows that are notices it holds the number of
// attempts.
PendingEntry request(std::string req_id, std::string id, std::string peer, PendingKind kind = PendingKind::Runner) {
  return {std::move(req_id), std::move(id), std::move(peer), "box", "linux", "123-456", kind, std::nullopt};
}

// The outcome is "canceled" both for a request that was replaced and for one that was removed.
std::string resolved(const std::string& req_id) {
  return R"({"ev":"pending_resolved","req_id":")" + req_id + R"(","outcome":"canceled"})";
}

// The text comes from the hub's own event_json, so comparing with it proves which entry was
// announced and in what order, but not the form of the JSON.
std::string added(const PendingEntry& e) {
  return ombrel_hub_engine::control::event_json(ombrel_hub_engine::control::PendingAdded{e});
}

// q3 replaces q1 although it comes from another peer, because id and kind are what count. q2 has
// the same id but the other kind, so it stays undecided.
TEST(Pending, ANewerRequestOfTheSameIdAndKindReplacesTheOlder) {
  Fixture f;
  auto first = f.store.add(request("q1", "r1", "192.0.2.7"));
  ASSERT_TRUE(first);
  auto other_kind = f.store.add(request("q2", "r1", "192.0.2.7", PendingKind::Client));
  ASSERT_TRUE(other_kind);
  auto second = f.store.add(request("q3", "r1", "192.0.2.8"));
  ASSERT_TRUE(second);
  EXPECT_EQ(first->try_receive(), PendingDecision::Replaced);
  EXPECT_EQ(other_kind->try_receive(), std::nullopt);
  EXPECT_EQ(drain(f.events), (std::vector<std::string>{added(request("q1", "r1", "192.0.2.7")),
                                                        added(request("q2", "r1", "192.0.2.7", PendingKind::Client)),
                                                        resolved("q1"), added(request("q3", "r1", "192.0.2.8"))}));
  const auto rows = f.store.entries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].req_id, "q2");
  // The replacement goes to the end of the list and does not take over the place of q1.
  EXPECT_EQ(rows[1].req_id, "q3");
}

TEST(Pending, LimitsInTotalAndPerPeerKey) {
  Fixture f;
  // Notices first: they count toward no limit.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.store.begin_nonce("held", "192.0.2.99"));
  // The receivers are kept in the order of adding, so waiting[4] below belongs to q4.
  std::vector<PendingStore::Decision> waiting;
  for (int i = 0; i < 4; ++i) {
    auto d = f.store.add(request("v6-" + std::to_string(i), "v6-" + std::to_string(i),
                                 "2001:db8:1:2::" + std::to_string(i + 1)));
    ASSERT_TRUE(d) << i;
    waiting.push_back(std::move(*d));
  }
  drain(f.events);
  EXPECT_FALSE(f.store.add(request("v6-4", "v6-4", "2001:db8:1:2:ffff::9")));  // a fifth from the /64
  EXPECT_TRUE(drain(f.events).empty());
  // These 28 requests and the four above make 32, the limit in total. Each has its own peer key,
  // so the limit of four per key does not interfere.
  for (int i = 4; i < 32; ++i) {
    auto d = f.store.add(request("q" + std::to_string(i), "id" + std::to_string(i), peer_n(i)));
    ASSERT_TRUE(d) << i;
    waiting.push_back(std::move(*d));
  }
  EXPECT_EQ(f.store.entries().size(), 33u);  // 32 requests and the notice
  drain(f.events);
  EXPECT_FALSE(f.store.add(request("q32", "id32", "198.51.100.1")));  // the 33rd
  EXPECT_TRUE(drain(f.events).empty());

  // A replacement comes first and stays done even when the request is then
  // refused: id4 is replaced, yet its peer key already has four waiting.
  EXPECT_FALSE(f.store.add(request("q-again", "id4", "2001:db8:1:2::77")));
  EXPECT_EQ(waiting[4].try_receive(), PendingDecision::Replaced);
  EXPECT_EQ(drain(f.events), (std::vector<std::string>{resolved("q4")}));
  // With q4 gone and q-again refused, 31 requests and the notice are left.
  EXPECT_EQ(f.store.entries().size(), 32u);
  // With one place free again, a request from another address is added.
  EXPECT_TRUE(f.store.add(request("q-new", "id-new", "198.51.100.1")));
}

TEST(Pending, RemoveEndsTheWaitAndAnnouncesOnlyWhatWent) {
  Fixture f;
  auto d = f.store.add(request("q1", "r1", "192.0.2.7"));
  ASSERT_TRUE(d);
  drain(f.events);
  f.store.remove("nothing-has-this");
  EXPECT_TRUE(drain(f.events).empty());
  f.store.remove("q1");
  EXPECT_EQ(drain(f.events), (std::vector<std::string>{resolved("q1")}));
  // The waiter gets no decision at all from a removal, not even Replaced; only the event says that
  // the request was canceled.
  EXPECT_EQ(d->try_receive(), std::nullopt);
  EXPECT_TRUE(f.store.entries().empty());
}

TEST(Pending, TheOperatorsDecisionReachesTheWaiterOnce) {
  const struct {
    PendingDecision decision;
    const char* outcome;
  } cases[] = {{PendingDecision::Approve, "approved"}, {PendingDecision::Deny, "denied"}};
  for (const auto& c : cases) {
    Fixture f;
    auto d = f.store.add(request("q1", "r1", "192.0.2.7"));
    ASSERT_TRUE(d);
    drain(f.events);
    // The refusal leaves q1 waiting, so the real decision two lines on still succeeds.
    EXPECT_FALSE(f.store.decide("q1", PendingDecision::Replaced));  // only a newer request replaces
    EXPECT_FALSE(f.store.decide("nothing-has-this", c.decision));
    EXPECT_TRUE(f.store.decide("q1", c.decision));
    EXPECT_FALSE(f.store.decide("q1", c.decision));  // answered already
    EXPECT_EQ(d->try_receive(), c.decision);
    // One event stands for the four calls above, since the three that returned false announce
    // nothing.
    EXPECT_EQ(drain(f.events),
              (std::vector<std::string>{R"({"ev":"pending_resolved","req_id":"q1","outcome":")" +
                                        std::string(c.outcome) + R"("})"}));
    EXPECT_TRUE(f.store.entries().empty());
  }
}

TEST(Pending, EntriesKeepTheOrderOfAdding) {
  Fixture f;
  ASSERT_TRUE(f.store.add(request("q1", "a", "192.0.2.1")));
  // A notice takes its place in the list when the third attempt raises it, so here it falls
  // between the two requests.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.store.begin_nonce("held", "192.0.2.9"));
  ASSERT_TRUE(f.store.add(request("q2", "b", "192.0.2.2")));
  const auto rows = f.store.entries();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].req_id, "q1");
  EXPECT_TRUE(rows[1].req_id.starts_with("lock-id:held-"));
  EXPECT_EQ(rows[2].req_id, "q2");
}

}  // namespace
