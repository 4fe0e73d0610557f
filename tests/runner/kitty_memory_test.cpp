// Kept pictures and the picture-file read budget.
#include <gtest/gtest.h>

#include "runner/graphics/kitty/budget.hpp"
#include "runner/graphics/kitty/memory.hpp"

namespace ombrel_runner::kitty {
namespace {

using namespace std::chrono_literals;
using ombrel_config_common::Uuid;
// Checks how ImageMemory limits the pictures it keeps for each session, by number, by size and by
// a total over all sessions, and how ReadBudget refills and reports over time. Pictures leave from
// the oldest end, and the order in which they were kept is also the order of replay. The budget
// tests pass their own times, so none of them waits.
constexpr std::uint64_t MiB = 1 << 20;

TEST(KittyMemory, SeventeenPicturesLeaveTheLastSixteen) {
  ImageMemory m;
  const auto s = Uuid::v4();
  for (std::uint32_t id = 1; id <= 17; ++id) m.keep(s, id, "pic" + std::to_string(id));
  const auto ids = m.ids(s);
  ASSERT_EQ(ids.size(), 16u);
  EXPECT_EQ(ids.front(), 2u);
  EXPECT_EQ(ids.back(), 17u);
}

TEST(KittyMemory, ThreePicturesOfThreeMiBLeaveTheLastTwo) {
  ImageMemory m;
  const auto s = Uuid::v4();
  // Three pictures would make 9 MiB in one session, so the oldest goes. Two of 4 MiB still fit, as
  // the test of the total limit shows.
  for (std::uint32_t id = 1; id <= 3; ++id) m.keep(s, id, std::string(3 * MiB, 'x'));
  EXPECT_EQ(m.ids(s), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(m.total(), 6 * MiB);
}

TEST(KittyMemory, OversizedSequenceForgetsTheEarlierPictureOfItsId) {
  ImageMemory m;
  const auto s = Uuid::v4();
  m.keep(s, 7, "small");
  // One byte over 4 MiB is too large to keep, yet the call still removes the old picture of id 7;
  // a replay would otherwise bring back one that had been replaced.
  m.keep(s, 7, std::string(4'194'305, 'x'));
  EXPECT_TRUE(m.ids(s).empty());
  m.keep(s, 8, std::string(4'194'304, 'x'));
  EXPECT_EQ(m.ids(s), std::vector<std::uint32_t>{8});
}

TEST(KittyMemory, KeepingAnIdAgainMovesItToTheBack) {
  ImageMemory m;
  const auto s = Uuid::v4();
  m.keep(s, 5, "a");
  m.keep(s, 6, "b");
  m.keep(s, 5, "c");
  EXPECT_EQ(m.ids(s), (std::vector<std::uint32_t>{6, 5}));
  EXPECT_EQ(m.replay(s), (std::vector<std::string>{"b", "c"}));
}

TEST(KittyMemory, TheTotalLimitRemovesTheOldestOfAnySession) {
  ImageMemory m;
  std::vector<Uuid> sessions;
  // Nine sessions of 8 MiB make 72 MiB, 8 over the limit, which costs the first session both of
  // its pictures while the newest keeps its own.
  for (int i = 0; i < 9; ++i) {
    sessions.push_back(Uuid::v4());
    m.keep(sessions.back(), 1, std::string(4 * MiB, 'x'));
    m.keep(sessions.back(), 2, std::string(4 * MiB, 'x'));
  }
  EXPECT_LE(m.total(), 64 * MiB);
  EXPECT_EQ(m.total(), 64 * MiB);
  EXPECT_TRUE(m.ids(sessions[0]).empty());
  EXPECT_EQ(m.ids(sessions[8]).size(), 2u);
}

TEST(KittyMemory, ApplyRunsActionsInOrderPerSession) {
  ImageMemory m;
  const auto s = Uuid::v4();
  const auto other = Uuid::v4();
  m.keep(other, 1, "o");
  // The actions run from left to right, so Forget{1} removes the picture kept two steps earlier.
  // FromRead changes nothing here, as it only points to a read.
  m.apply(s, {Keep{"a", 1}, Keep{"b", 2}, Forget{1}, FromRead{0}, Keep{"c", 3}});
  EXPECT_EQ(m.ids(s), (std::vector<std::uint32_t>{2, 3}));
  m.apply(s, {ForgetAll{}, Keep{"d", 4}});
  EXPECT_EQ(m.ids(s), std::vector<std::uint32_t>{4});
  m.forget_all(s);
  EXPECT_TRUE(m.replay(s).empty());
  EXPECT_EQ(m.ids(other), std::vector<std::uint32_t>{1});
}

TEST(KittyBudget, RefillsByWholeMillisecondsUpToTheCapacity) {
  const Instant t0 = Clock::now();
  ReadBudget b(t0);
  // Spending more than is there stops at zero instead of wrapping around.
  b.spend(1ull << 40);
  EXPECT_EQ(b.allowance(), 0u);
  b.refill(t0 + 500ms);
  // The rate is 4,194,304 bytes a second, so 500 ms give exactly half. A single millisecond gives
  // 4,194.304, rounded down to 4,194.
  EXPECT_EQ(b.allowance(), 2'097'152u);
  b.refill(t0 + 501ms);
  EXPECT_EQ(b.allowance(), 2'097'152u + 4'194u);
  // The part of a millisecond carries over.
  b.refill(t0 + 501ms + 600us);
  // From 501 to 501.6 ms no whole millisecond has passed, but at 502.2 one has. Counting from
  // 501.6 would lose it.
  b.refill(t0 + 502ms + 200us);
  EXPECT_EQ(b.allowance(), 2'097'152u + 2 * 4'194u);
  b.refill(t0 + 1h);
  EXPECT_EQ(b.allowance(), 33'554'432u);
  b.refill(t0);  // earlier: nothing
  EXPECT_EQ(b.allowance(), 33'554'432u);
}

TEST(KittyBudget, NoticeFirstAtOnceThenAtMostOnceAMinute) {
  const Instant t0 = Clock::now();
  ReadBudget b(t0);
  // A count of zero gives no notice and does not start the minute, so the next call still reports
  // at once.
  EXPECT_EQ(b.over(0, t0), std::nullopt);
  EXPECT_EQ(b.over(2, t0), 2u);
  EXPECT_EQ(b.over(1, t0 + 1s), std::nullopt);
  EXPECT_EQ(b.over(3, t0 + 30s), std::nullopt);
  // The 1 and 3 held back earlier are added to this 4, and reporting 8 sets the unsaid count back
  // to zero.
  EXPECT_EQ(b.over(4, t0 + 65s), 8u);
  EXPECT_EQ(b.unsaid, 0u);
  EXPECT_EQ(b.over(1, t0 + 66s), std::nullopt);
  EXPECT_EQ(b.unsaid, 1u);
}

}  // namespace
}  // namespace ombrel_runner::kitty
