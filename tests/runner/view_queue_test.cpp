// A view's queue when it overflows: the newest missed piece and the end of
// the session are kept aside and come after what was queued before them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/session/view_queue.hpp"

namespace ombrel_runner::ws::conn {
namespace {

using ombrel_config_common::async::TrySend;

ViewMessage frame(std::string text) { return {ViewMessage::Kind::Frame, Chunk(std::move(text))}; }
ViewMessage event(std::string text) { return {ViewMessage::Kind::Event, Chunk(std::move(text))}; }

std::vector<std::string> drain(ViewQueueReceiver& rx) {
  std::vector<std::string> got;
  while (auto m = rx.try_receive()) got.push_back((m->kind == ViewMessage::Kind::Frame ? "f:" : "e:") + std::string(m->bytes.view()));
  return got;
}

TEST(ViewQueue, OverflowKeepsTheNewestPieceAndTheEndInOrder) {
  auto [tx, rx] = make_view_queue();
  for (std::size_t i = 0; i < kViewQueueSlots; ++i) ASSERT_EQ(tx.offer_frame(frame("q")), TrySend::sent);
  // Full: the first piece that does not fit is kept, each later one takes
  // its place; an ordinary event is lost; the end is kept after the piece.
  EXPECT_EQ(tx.offer_frame(frame("a")), TrySend::sent);
  EXPECT_EQ(tx.offer_frame(frame("b")), TrySend::full);
  EXPECT_EQ(tx.try_send(event("title")), TrySend::full);
  EXPECT_EQ(tx.send_kept(event("exit")), TrySend::sent);
  EXPECT_EQ(tx.offer_frame(frame("c")), TrySend::sent);
  EXPECT_EQ(tx.free_slots(), 0u);

  // Taking one item makes room: what was aside moves into the queue.
  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes.view(), "q");
  auto rest = drain(rx);
  ASSERT_EQ(rest.size(), kViewQueueSlots - 1 + 3);
  EXPECT_EQ(std::vector<std::string>(rest.end() - 3, rest.end()), (std::vector<std::string>{"f:b", "e:exit", "f:c"}));

  // Once drained, items go straight into the queue again.
  EXPECT_EQ(tx.try_send(event("title")), TrySend::sent);
  EXPECT_EQ(drain(rx), std::vector<std::string>{"e:title"});
}

TEST(ViewQueue, WhatIsAsideOutlivesTheSessionsEnd) {
  auto [tx, rx] = make_view_queue();
  for (std::size_t i = 0; i < kViewQueueSlots; ++i) ASSERT_EQ(tx.try_send(frame("q")), TrySend::sent);
  EXPECT_EQ(tx.send_kept(event("exit")), TrySend::sent);
  tx.reset();  // the session let go of the view
  auto got = drain(rx);
  ASSERT_EQ(got.size(), kViewQueueSlots + 1);
  EXPECT_EQ(got.back(), "e:exit");
}

}  // namespace
}  // namespace ombrel_runner::ws::conn
