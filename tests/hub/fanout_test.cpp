// The fan-out table: every subscriber of a runner gets every frame of that
// runner in order; a subscriber 256 frames behind is cut off while the
// others go on; generations keep an old link's teardown from closing a newer
// link's subscribers.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "hub/fanout.hpp"

using namespace ombrel_hub_engine::fanout;
namespace asio = boost::asio;

namespace {

Frame frame_n(int n) {
  const std::string body = "{\"n\":" + std::to_string(n) + "}";
  return ombrel_proto::build_json(ombrel_proto::FrameKind::Event, body);
}

// Every frame the queue holds now.
std::vector<Frame> take_now(FrameReceiver& rx) {
  std::vector<Frame> out;
  while (auto f = rx.try_receive()) out.push_back(std::move(*f));
  return out;
}

// Receives until the queue ends: the frames, and whether the end came.
struct Drained {
  std::vector<Frame> frames;
  bool ended = false;
};
Drained receive_to_end(FrameReceiver& rx) {
  asio::io_context io;
  Drained d;
  auto body = [&]() -> asio::awaitable<void> {
    while (auto f = co_await rx.receive()) d.frames.push_back(std::move(*f));
    d.ended = true;
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return d;
}

std::vector<Frame> frames(int from, int to) {
  std::vector<Frame> out;
  for (int n = from; n < to; ++n) out.push_back(frame_n(n));
  return out;
}

}  // namespace

TEST(Fanout, EverySubscriberOfARunnerGetsEveryFrame) {
  Fanout table;
  auto a = table.subscribe("local");
  auto b = table.subscribe("local");
  auto other = table.subscribe("r2");
  for (int n = 0; n < 3; ++n) table.dispatch("local", frame_n(n));
  EXPECT_EQ(take_now(a.frames), frames(0, 3));
  EXPECT_EQ(take_now(b.frames), frames(0, 3));
  EXPECT_TRUE(take_now(other.frames).empty());
}

TEST(Fanout, ASubscriberThatTakesNothingIsCutOffAtFrame257) {
  Fanout table;
  auto keeping = table.subscribe("local");
  auto stalled = table.subscribe("local");
  std::vector<Frame> kept;
  for (int n = 0; n < 257; ++n) {
    table.dispatch("local", frame_n(n));
    for (auto& f : take_now(keeping.frames)) kept.push_back(std::move(f));
  }
  EXPECT_EQ(kept, frames(0, 257));
  EXPECT_EQ(table.subscriber_count("local"), 1u);

  // The stalled queue still gives the 256 frames it held, then ends.
  const Drained d = receive_to_end(stalled.frames);
  EXPECT_EQ(d.frames, frames(0, 256));
  EXPECT_TRUE(d.ended);

  table.dispatch("local", frame_n(257));
  EXPECT_EQ(take_now(keeping.frames), frames(257, 258));
}

TEST(Fanout, ADroppedReceiverIsRemovedAtTheNextFrame) {
  Fanout table;
  auto gone = table.subscribe("local");
  gone.frames.reset();
  EXPECT_EQ(table.subscriber_count("local"), 1u);
  table.dispatch("local", frame_n(0));
  EXPECT_EQ(table.subscriber_count("local"), 0u);
  // A frame for a runner without subscribers goes nowhere.
  table.dispatch("local", frame_n(1));
  table.dispatch("nobody", frame_n(2));
  EXPECT_EQ(table.subscriber_count("nobody"), 0u);
}

TEST(Fanout, OnlyTheNewestLinkClosesItsRunner) {
  Fanout table;
  auto sub = table.subscribe("local");
  EXPECT_FALSE(table.close_runner("local", 0));  // never opened, subscribers or not
  EXPECT_FALSE(table.close_runner("local", 1));
  EXPECT_EQ(table.open_runner("local"), 1u);
  EXPECT_EQ(table.open_runner("local"), 2u);
  EXPECT_EQ(table.open_runner("r2"), 1u);

  EXPECT_FALSE(table.close_runner("local", 1));
  table.dispatch("local", frame_n(0));
  EXPECT_EQ(table.subscriber_count("local"), 1u);

  EXPECT_TRUE(table.close_runner("local", 2));
  EXPECT_EQ(table.subscriber_count("local"), 0u);
  // What was queued before the close is still received, then the queue ends.
  const Drained d = receive_to_end(sub.frames);
  EXPECT_EQ(d.frames, frames(0, 1));
  EXPECT_TRUE(d.ended);

  // The count stays: the same generation closes again, and a new open goes on from it.
  EXPECT_TRUE(table.close_runner("local", 2));
  EXPECT_EQ(table.open_runner("local"), 3u);
}

TEST(Fanout, SubscriberIdsAreUniqueAcrossRunners) {
  Fanout table;
  auto first = table.subscribe("local");
  auto second = table.subscribe("r2");
  auto third = table.subscribe("local");
  EXPECT_EQ(first.id, 0u);
  EXPECT_EQ(second.id, 1u);
  EXPECT_EQ(third.id, 2u);

  // Another runner's id changes nothing; the runner's own removes just that one.
  table.unsubscribe("local", second.id);
  table.unsubscribe("nobody", first.id);
  EXPECT_EQ(table.subscriber_count("local"), 2u);
  table.unsubscribe("local", first.id);
  EXPECT_EQ(table.subscriber_count("local"), 1u);
  table.dispatch("local", frame_n(0));
  EXPECT_EQ(take_now(third.frames), frames(0, 1));
  EXPECT_TRUE(first.frames.is_finished());

  table.unsubscribe("local", third.id);
  EXPECT_EQ(table.subscriber_count("local"), 0u);
  // A later subscribe starts a new list.
  auto again = table.subscribe("local");
  EXPECT_EQ(again.id, 3u);
  EXPECT_EQ(table.subscriber_count("local"), 1u);
}
