// Claims on the restorable list: one restore per entry, settling, forgetting
// and the release of a claim that ends unsettled, also while the list is
// locked and from racing tasks.
#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/uuid.hpp"
#include "runner/launch/restore_claim.hpp"
#include "support.hpp"

namespace ombrel_runner::restore {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ombrel_config_common::Uuid;

// The lock and the entries it guards live in one shared object, from which ListRef::of makes the
// reference that the claims work with.
struct List {
  ombrel_config_common::async::AsyncMutex mutex;
  std::vector<PersistedSession> entries;
};

// Only the id and the name differ between entries; the name lets a test tell two entries with the
// same id apart.
PersistedSession entry(SessionId id, std::string name = "") {
  PersistedSession p;
  p.session_id = id;
  p.session_type = "claude";
  p.cwd = "/w";
  p.name = std::move(name);
  return p;
}

// Not coroutines: a braced list inside a co_await expression trips g++ 12.
asio::awaitable<Claim> claim_of(ListRef ref, SessionId x) { return claim(std::move(ref), std::vector<SessionId>{x}); }
asio::awaitable<Claim> claim_of(ListRef ref, SessionId x, SessionId y) {
  return claim(std::move(ref), std::vector<SessionId>{x, y});
}

// Members are initialized in the order they are declared, so `list` has to stand before `ref`,
// which is made from it. The ids are random, and SetUp puts the entries in the order a, b, c that
// the tests count on.
struct Claims : ::testing::Test {
  SessionId a = Uuid::v4(), b = Uuid::v4(), c = Uuid::v4();
  std::shared_ptr<List> list = std::make_shared<List>();
  ListRef ref = ListRef::of(list);
  void SetUp() override { list->entries = {entry(a, "a"), entry(b, "b"), entry(c, "c")}; }
  // The claimed flags in list order, one for each entry still listed.
  std::vector<bool> marks() const {
    std::vector<bool> out;
    for (const auto& e : list->entries) out.push_back(e.claimed);
    return out;
  }
};

TEST_F(Claims, OneClaimPerEntryAndSettling) {
  test::run_async<bool>([&]() -> asio::awaitable<bool> {
    auto first = co_await claim_of(ref, c, a);
    // Asked for as c, a.
    EXPECT_EQ(first.ids(), (std::vector<SessionId>{a, c}));  // list order
    EXPECT_EQ(first.entries()[1].name, "c");
    // A held entry gives an empty claim and no error. The caller needs listed() to tell a held
    // entry from one that is not there, since a claimed entry stays in the list.
    auto second = co_await claim_of(ref, a);
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(co_await listed(ref, a));  // so: "that session is already being restored"
    EXPECT_FALSE(co_await listed(ref, Uuid::v4()));

    // Finishing takes the entry out, while putting back leaves it in the list with the refusal and
    // frees it. Three entries become two, b and c, so c is at index 1 below.
    co_await first.finish(a);
    co_await first.put_back(c, "no transcript", "detail", true);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(list->entries.size(), 2u);
    // A reference into the vector, not to be used after forget_unclaimed has removed entries from
    // it.
    const auto& back = list->entries[1];
    EXPECT_EQ(back.refused, "no transcript");
    EXPECT_EQ(back.refused_detail, "detail");
    EXPECT_TRUE(back.resume_anyway);
    EXPECT_FALSE(back.claimed);
    auto again = co_await claim_of(ref, c);  // claimable again at once
    EXPECT_EQ(again.ids().size(), 1u);

    // Forgetting keeps what another restore holds.
    co_await forget_unclaimed(ref);
    // Only b goes: c is held by `again`, which is still alive here.
    EXPECT_EQ(list->entries.size(), 1u);
    EXPECT_EQ(list->entries[0].session_id, c);
    co_return true;
  });
}

TEST_F(Claims, AnUnsettledClaimReleasesItsEntries) {
  test::run_async<bool>([&]() -> asio::awaitable<bool> {
    { auto dropped = co_await claim_of(ref, a, b); }
    // Nobody holds the lock, so the release has to be complete when the destructor returns.
    EXPECT_EQ(marks(), (std::vector<bool>{false, false, false}));
    auto released = co_await claim_of(ref, c);
    // The explicit way to give entries back; it leaves the claim empty, so its destructor has
    // nothing more to release.
    co_await released.release_now();
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(marks(), (std::vector<bool>{false, false, false}));

    // With the list locked, the release is done by a task once it is free.
    auto held = co_await claim_of(ref, b);
    // Taken by the test itself, so that the claim moved into the inner scope ends while its
    // destructor cannot get the lock. The mark on b therefore still stands at the next check.
    auto guard = co_await list->mutex.lock();
    { auto gone = std::move(held); }
    EXPECT_EQ(marks(), (std::vector<bool>{false, true, false}));
    guard.unlock();
    // Suspending here lets the waiting release task take the lock and run; without the pause the
    // marks could be read before it did.
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(marks(), (std::vector<bool>{false, false, false}));
    co_return true;
  });
}

TEST_F(Claims, DuplicatesFinishAllAndPutBackTheFirst) {
  // Two entries share the id a, with b between them.
  list->entries = {entry(a, "1"), entry(b), entry(a, "2")};
  test::run_async<bool>([&]() -> asio::awaitable<bool> {
    auto one = co_await claim_of(ref, a);
    // The refusal goes to the first entry with this id, and the second one shows none.
    co_await one.put_back(a, "why", std::nullopt, false);
    EXPECT_EQ(list->entries[0].refused, "why");
    EXPECT_EQ(list->entries[2].refused, std::nullopt);
    auto two = co_await claim_of(ref, a);
    // Finishing removes both entries with the id, so three become one.
    co_await two.finish(a);
    EXPECT_EQ(list->entries.size(), 1u);
    co_await two.finish(Uuid::v4());  // not listed: nothing changes
    EXPECT_EQ(list->entries.size(), 1u);
    co_return true;
  });
}

// Goes through all ids and returns how many entries this task got. An empty claim means that
// another task holds the entry or has already finished it. The parameters are taken by value
// because the coroutine outlives the expression that starts it.
asio::awaitable<std::size_t> claim_each(ListRef ref, std::vector<SessionId> ids) {
  std::size_t n = 0;
  for (const auto& id : ids) {
    auto c = co_await claim_of(ref, id);
    if (c.empty()) continue;
    ++n;
    co_await c.finish(id);
  }
  co_return n;
}

TEST_F(Claims, RacingClaimsGetEachEntryOnce) {
  list->entries.clear();
  std::vector<SessionId> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back(Uuid::v4());
    list->entries.push_back(entry(ids.back()));
  }
  auto total = test::run_async<std::size_t>(
      [&]() -> asio::awaitable<std::size_t> {
        auto ex = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(ex, claim_each(ref, ids), asio::deferred));
        // The operations share one type, named through decltype without starting anything, because
        // the group takes them as a vector.
        std::vector<Op> ops;
        // Deferred operations do not start until the group launches them, so the eight tasks run
        // against each other and not one after the other.
        for (int k = 0; k < 8; ++k) ops.push_back(asio::co_spawn(ex, claim_each(ref, ids), asio::deferred));
        auto [order, errors, counts] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                           .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        std::size_t sum = 0;
        for (auto n : counts) sum += n;
        co_return sum;
      },
      4);
  // Eight tasks make 1600 attempts on 200 entries. A larger sum would mean that an entry was
  // handed out twice, a smaller one that an entry was passed over by all.
  EXPECT_EQ(total, 200u);
  EXPECT_TRUE(list->entries.empty());
}

}  // namespace
}  // namespace ombrel_runner::restore
