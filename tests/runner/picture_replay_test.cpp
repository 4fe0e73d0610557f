// Picture replay to a new view: frames, pacing, the one lane, the room left
// in the connection's queue, and a view that goes away.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/queue.hpp"
#include "proto/frame.hpp"
#include "runner/graphics/kitty/memory.hpp"
#include "runner/graphics/picture_replay.hpp"
#include "support.hpp"

namespace ombrel_runner::picture_replay {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
using ombrel_config_common::Uuid;

// The expected waits follow from a bucket of 64 tokens that gains one every 16 ms. Times are
// passed in as t0 plus an offset, so the test neither sleeps nor depends on the machine's speed.
TEST(PictureReplayPace, TokenBucket) {
  const Instant t0 = Clock::now();
  Pace pace(t0);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(pace.take(t0), Clock::duration::zero());
  EXPECT_EQ(pace.take(t0 + 5ms), 11ms);  // the 65th waits for the next period
  EXPECT_EQ(pace.take(t0 + 16ms), Clock::duration::zero());
  // The token due at 16 ms is already spent, so the next comes at 32 ms, 12 ms from here.
  EXPECT_EQ(pace.take(t0 + 20ms), 12ms);
  EXPECT_EQ(pace.take(t0 + 40ms), Clock::duration::zero());  // a fraction of a period carries over
  // The refill at 40 ms counts from 32 ms, not from the call itself. The next token is therefore
  // due at 48 ms, 1 ms away; dropping the odd 8 ms would give 9 ms here.
  EXPECT_EQ(pace.take(t0 + 47ms), 1ms);
  // A long quiet spell refills to the capacity, no more.
  EXPECT_EQ(pace.take(t0 + 1h), Clock::duration::zero());
  // 64 tokens after the hour, less the one just taken.
  EXPECT_EQ(pace.tokens, 63u);
  EXPECT_EQ(pace.take(t0 - 1s), Clock::duration::zero());  // an earlier instant adds nothing
}

TEST(PictureReplayPace, FramesAndTimeLimits) {
  // A frame carries up to 65,494 bytes of picture. Three of them hold 196,482 bytes, so 200,000
  // needs a fourth.
  EXPECT_EQ(frames_for({std::string(200'000, 'x')}), 4u);
  // 64 full frames hold 4,191,616 bytes; the 2,688 left over make the 65th.
  EXPECT_EQ(frames_for({std::string(4'194'304, 'x')}), 65u);
  EXPECT_EQ(frames_for({}), 0u);
  // The figure matches 100 frames at 16 ms, which is 1.6 s, plus 10 s.
  EXPECT_EQ(time_limit(100), 11'600ms);
}

// An outlet over a real bounded queue; records the queue length at each send.
struct Sink {
  std::pair<async::QueueSender<std::string>, async::QueueReceiver<std::string>> q =
      async::make_queue<std::string>(256);
  // Shared with the outlet's length callback, which takes its own reference and raises this to the
  // longest queue it has seen.
  std::shared_ptr<std::size_t> most = std::make_shared<std::size_t>(0);

  // A static coroutine with by-value parameters keeps the sender and the frame in its own state,
  // so a suspended send does not depend on the lambda that started it.
  static asio::awaitable<bool> send_to(async::QueueSender<std::string> tx, std::string f) {
    co_return co_await tx.send(std::move(f));
  }
  // The sender is copied into the callbacks, but the receiver is reached through a plain pointer
  // into this Sink. The Sink must therefore stay in place and outlive any replay that still asks
  // for the length.
  Outlet outlet() {
    auto tx = q.first;
    auto* rx = &q.second;
    auto m = most;
    return Outlet{[tx](std::string f) { return send_to(tx, std::move(f)); },
                  [rx, m] {
                    *m = std::max(*m, rx->size());
                    return rx->size();
                  },
                  [tx] { return tx.is_closed(); }};
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto f = q.second.try_receive()) out.push_back(std::move(*f));
    return out;
  }
};

asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct PictureReplay : ::testing::Test {
  Uuid session = Uuid::v4();
  // The picture memory is reached through a global accessor, so what a test kept under its session
  // has to be dropped here or it would outlast the test.
  ~PictureReplay() override { kitty::memory().forget_all(session); }
};

TEST_F(PictureReplay, NoPicturesSendsNothingAndFreesTheLane) {
  Sink sink;
  test::run_async<bool>([&]() -> asio::awaitable<bool> {
    auto task = replay_task(sink.outlet(), [] { return false; }, session);
    // Awaiting the task directly, instead of spawning it, means the replay has ended before the
    // lane is checked below.
    co_await std::move(task);
    co_return true;
  });
  EXPECT_TRUE(sink.drain().empty());
  EXPECT_TRUE(lane().permit.try_acquire());
}

TEST_F(PictureReplay, RunsGoOutAsGraphicsFramesInOrder) {
  const std::string a(200'000, 'a');
  const std::string b = "\x1b_Ga=T,i=2;AAAA\x1b\\";
  kitty::memory().keep(session, 1, a);
  kitty::memory().keep(session, 2, b);
  Sink sink;
  // The test drains the queue as a connection's writer would.
  std::vector<std::string> frames;
  test::run_async<bool>([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    spawn_replay(ex, sink.outlet(), [] { return false; }, session);
    while (frames.size() < 5) {
      for (auto& f : sink.drain()) frames.push_back(std::move(f));
      co_await pause(1ms);
    }
    co_return true;
  });
  ASSERT_EQ(frames.size(), 5u);
  // The two pictures are not packed together: 200,000 bytes give three full frames and one of
  // 3,518, and the short second run starts a frame of its own although the fourth has room.
  const std::size_t sizes[] = {65'494, 65'494, 65'494, 3'518, b.size()};
  std::string joined;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frames[i].data()),
                                                     frames[i].size());
    auto parsed = ombrel_proto::parse_stream(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, 6);
    EXPECT_EQ(parsed->id, session);
    EXPECT_EQ(parsed->seq, 0u);
    EXPECT_EQ(parsed->payload.size(), sizes[i]);
    // 65,494 bytes of payload plus 25 bytes of framing make 65,519, the largest frame expected.
    EXPECT_LE(frames[i].size(), 65'519u);
    joined.append(reinterpret_cast<const char*>(parsed->payload.data()), parsed->payload.size());
  }
  EXPECT_EQ(joined, a + b);
}

TEST_F(PictureReplay, AFourMebibytePictureNeverFillsTheQueuePastEight) {
  // 65 frames against a bucket of 64 means the pace hardly holds this replay back, so it is the
  // queue room that has to stop it.
  kitty::memory().keep(session, 1, std::string(4'194'304, 'x'));
  Sink sink;
  std::size_t got = 0;
  test::run_async<bool>([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    spawn_replay(ex, sink.outlet(), [] { return false; }, session);
    while (sink.q.second.size() < kQueueRoom) co_await pause(2ms);  // a slow writer
    co_await pause(20ms);  // the replay waits for room meanwhile
    while (got < 65) {
      got += sink.drain().size();
      co_await pause(1ms);
    }
    co_return true;
  });
  EXPECT_EQ(got, 65u);
  // Equality checks both sides: the replay did use all the room, and it never found the queue
  // longer than that when it asked.
  EXPECT_EQ(*sink.most, kQueueRoom);
}

TEST_F(PictureReplay, ReplaysTakeTheLaneOneAfterAnother) {
  const auto other = Uuid::v4();
  kitty::memory().keep(session, 1, std::string(300'000, 'a'));
  kitty::memory().keep(other, 1, std::string(300'000, 'b'));
  Sink sink;
  std::vector<char> order;
  test::run_async<bool>([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    spawn_replay(ex, sink.outlet(), [] { return false; }, session);
    spawn_replay(ex, sink.outlet(), [] { return false; }, other);
    while (order.size() < 10) {
      // The payload starts after 25 bytes of framing, so this byte is the first picture byte and
      // tells the two sessions apart.
      for (auto& f : sink.drain()) order.push_back(f[25]);
      co_await pause(1ms);
    }
    co_return true;
  });
  // 300,000 bytes take five frames for each session. Both replays share one queue, so interleaved
  // sending would mix the letters.
  EXPECT_EQ(std::string(order.begin(), order.end()), "aaaaabbbbb");
  // The fixture's destructor clears only its own session.
  kitty::memory().forget_all(other);
}

TEST_F(PictureReplay, AViewThatGoesAwayEndsTheReplay) {
  kitty::memory().keep(session, 1, std::string(4'000'000, 'x'));
  Sink sink;
  // Held by shared pointer because the replay keeps its own copy of the predicate and both sides
  // must see the same flag.
  auto gone = std::make_shared<bool>(false);
  std::size_t before = 0, after = 0;
  test::run_async<bool>([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    spawn_replay(ex, sink.outlet(), [gone] { return *gone; }, session);
    while (sink.q.second.size() < kQueueRoom) co_await pause(2ms);
    *gone = true;
    co_await pause(60ms);
    // Draining makes room again. A replay that was still alive would use it during the next pause,
    // since 4,000,000 bytes need 62 frames and just the queue's room has been filled.
    before = sink.drain().size();
    co_await pause(60ms);
    after = sink.drain().size();
    co_return true;
  });
  EXPECT_EQ(before, kQueueRoom);
  EXPECT_EQ(after, 0u);
  EXPECT_TRUE(lane().permit.try_acquire());  // the next replay can take the lane
}

TEST_F(PictureReplay, AClosedQueueEndsTheReplay) {
  kitty::memory().keep(session, 1, std::string(1'000'000, 'x'));
  Sink sink;
  // Closed before the replay starts, so the task has to end by itself with a picture still to
  // send; otherwise the await below would not return.
  sink.q.second.close();
  test::run_async<bool>([&]() -> asio::awaitable<bool> {
    auto task = replay_task(sink.outlet(), [] { return false; }, session);
    co_await std::move(task);
    co_return true;
  });
  EXPECT_TRUE(sink.drain().empty());
  EXPECT_TRUE(lane().permit.try_acquire());
}

}  // namespace
}  // namespace ombrel_runner::picture_replay
