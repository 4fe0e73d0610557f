// A view's queue: bounded by bytes, so a burst of small pieces that the
// client keeps up with loses nothing; when it overflows, the newest missed
// piece and the end of the session are kept aside and come after what was
// queued before them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runner/session/view_queue.hpp"

namespace ombrel_runner::ws::conn {
namespace {

using ombrel_config_common::async::TrySend;

ViewMessage frame(std::string text) { return {ViewMessage::Kind::Frame, Chunk(std::move(text))}; }
ViewMessage event(std::string text) { return {ViewMessage::Kind::Event, Chunk(std::move(text))}; }

// A Stdout frame of `size` bytes in all numbered `seq`.
ViewMessage numbered(std::uint64_t seq, std::size_t size) {
  std::string f(size, 'x');
  f[0] = '\0';
  for (int k = 0; k < 8; ++k) f[17 + k] = static_cast<char>(seq >> (8 * (7 - k)));
  return frame(std::move(f));
}
std::uint64_t seq_of(const ViewMessage& m) {
  std::uint64_t seq = 0;
  for (int k = 0; k < 8; ++k) seq = (seq << 8) | static_cast<unsigned char>(m.bytes.view()[17 + k]);
  return seq;
}

std::vector<std::string> drain(ViewQueueReceiver& rx) {
  std::vector<std::string> got;
  while (auto m = rx.try_receive()) got.push_back((m->kind == ViewMessage::Kind::Frame ? "f:" : "e:") + std::string(m->bytes.view()));
  return got;
}

// Frames of the largest size, one buffer shared, fill the budget exactly.
void fill(ViewQueue& tx) {
  const Chunk big(std::string(ombrel_proto::FRAME_MAX, 'q'));
  for (std::size_t i = 0; i < kViewQueueFrames; ++i)
    ASSERT_EQ(tx.offer_frame(ViewMessage{ViewMessage::Kind::Frame, big}), TrySend::sent);
}

TEST(ViewQueue, OverflowKeepsTheNewestPieceAndTheEndInOrder) {
  auto [tx, rx] = make_view_queue();
  EXPECT_EQ(tx.free_slots(), kViewQueueFrames);
  fill(tx);
  EXPECT_EQ(tx.free_slots(), 0u);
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
  EXPECT_EQ(first->bytes.size(), ombrel_proto::FRAME_MAX);
  auto rest = drain(rx);
  ASSERT_EQ(rest.size(), kViewQueueFrames - 1 + 3);
  EXPECT_EQ(std::vector<std::string>(rest.end() - 3, rest.end()), (std::vector<std::string>{"f:b", "e:exit", "f:c"}));
  EXPECT_EQ(rx.held_bytes(), 0u);

  // Once drained, items go straight into the queue again.
  EXPECT_EQ(tx.free_slots(), kViewQueueFrames);
  EXPECT_EQ(tx.try_send(event("title")), TrySend::sent);
  EXPECT_EQ(drain(rx), std::vector<std::string>{"e:title"});
}

TEST(ViewQueue, WhatIsAsideOutlivesTheSessionsEnd) {
  auto [tx, rx] = make_view_queue();
  fill(tx);
  EXPECT_EQ(tx.send_kept(event("exit")), TrySend::sent);
  tx.reset();  // the session let go of the view
  auto got = drain(rx);
  ASSERT_EQ(got.size(), kViewQueueFrames + 1);
  EXPECT_EQ(got.back(), "e:exit");
}

// Pieces of any size: a burst far longer than 256 pieces, as long as its
// bytes fit the budget, is all queued and read back whole and in order.
// Then a reader that stopped: the queue takes pieces only up to its byte
// budget, keeps the newest one aside, and once read again shows the gap
// before that newest piece.
TEST(ViewQueue, SmallPiecesAreBoundedByBytesNotByCount) {
  struct Case {
    std::size_t frame_bytes;
  };
  const Case cases[] = {{26}, {300}, {4096}, {9000}, {ombrel_proto::FRAME_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_bytes);
    auto [tx, rx] = make_view_queue();
    const std::size_t fits = kViewQueueBytes / (c.frame_bytes + kViewItemCost);
    ASSERT_GE(fits, kViewQueueFrames);

    // The burst: everything the budget holds, none missed.
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < fits; ++i) ASSERT_EQ(tx.offer_frame(numbered(++seq, c.frame_bytes)), TrySend::sent);
    EXPECT_LE(rx.held_bytes(), kViewQueueBytes);
    EXPECT_EQ(rx.size(), fits);
    std::uint64_t expect = 1;
    while (auto m = rx.try_receive()) ASSERT_EQ(seq_of(*m), expect++);
    EXPECT_EQ(expect, seq + 1);
    EXPECT_EQ(rx.held_bytes(), 0u);

    // The reader stops: the queue fills up to its budget, then each newer
    // piece replaces the one kept aside; the memory held stays within the
    // budget.
    const std::uint64_t from = seq + 1;
    for (std::size_t i = 0; i < fits; ++i) ASSERT_EQ(tx.offer_frame(numbered(++seq, c.frame_bytes)), TrySend::sent);
    ASSERT_EQ(tx.offer_frame(numbered(++seq, c.frame_bytes)), TrySend::sent);  // kept aside
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.offer_frame(numbered(++seq, c.frame_bytes)), TrySend::full);
    EXPECT_LE(rx.held_bytes(), kViewQueueBytes);
    EXPECT_EQ(rx.size(), fits);
    EXPECT_EQ(tx.free_slots(), 0u);

    // It reads again: everything queued in order, then the newest piece
    // after a gap.
    std::vector<std::uint64_t> got;
    while (auto m = rx.try_receive()) got.push_back(seq_of(*m));
    ASSERT_EQ(got.size(), fits + 1);
    for (std::size_t i = 0; i < fits; ++i) ASSERT_EQ(got[i], from + i);
    EXPECT_EQ(got.back(), seq);
    EXPECT_GT(got.back(), got[fits - 1] + 1);
  }
}

// A reader on a thread of its own that stays within a budget's worth of a
// writer offering many thousands of small pieces misses none, however the
// two are scheduled: the count of bytes held never drifts from what waits.
// (The writer waits here to stay within the budget; a session never does.)
TEST(ViewQueue, AReaderThatKeepsUpMissesNothing) {
  constexpr std::size_t kPieces = 200000;
  constexpr std::size_t kBytes = 60;
  auto [tx, rx] = make_view_queue();
  std::atomic<bool> done{false};
  std::vector<std::uint64_t> got;
  got.reserve(kPieces);
  std::thread reader([&] {
    for (;;) {
      if (auto m = rx.try_receive()) {
        got.push_back(seq_of(*m));
      } else if (done.load()) {
        // Everything was offered before `done`: what is left is queued.
        while (auto rest = rx.try_receive()) got.push_back(seq_of(*rest));
        return;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::size_t missed = 0;
  for (std::uint64_t seq = 1; seq <= kPieces; ++seq) {
    while (rx.held_bytes() + kBytes + kViewItemCost > kViewQueueBytes) std::this_thread::yield();
    if (tx.offer_frame(numbered(seq, kBytes)) != TrySend::sent) ++missed;
  }
  done = true;
  reader.join();
  EXPECT_EQ(missed, 0u);
  ASSERT_EQ(got.size(), kPieces);
  for (std::size_t i = 0; i < kPieces; ++i) ASSERT_EQ(got[i], i + 1);
}

}  // namespace
}  // namespace ombrel_runner::ws::conn
