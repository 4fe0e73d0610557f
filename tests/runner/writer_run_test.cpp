// The connection's writer hands frames that wait behind each other to the
// link as one run: every frame but the last is marked as followed by
// another, so a link that holds writes back always gets the write that sends
// them. A ping is never part of a run, and a frame of a view that went away
// is skipped without leaving the run open.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runner/ws/writer.hpp"

namespace ombrel_runner::test {
namespace {

namespace asio = boost::asio;
using namespace ombrel_runner::ws::conn;

// Records each write as "<frame>" or "<frame>+" (followed by another), and
// each ping as "PING"; every write succeeds at once.
class RecordingLink final : public Link {
 public:
  explicit RecordingLink(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor executor() override { return ex_; }
  asio::awaitable<LinkRead> read() override { co_return LinkRead{}; }
  asio::awaitable<bool> write(std::string_view frame, bool more = false) override {
    writes.push_back(std::string(frame) + (more ? "+" : ""));
    co_return true;
  }
  asio::awaitable<bool> ping() override {
    writes.push_back("PING");
    co_return true;
  }
  void close() override {}

  std::vector<std::string> writes;

 private:
  asio::any_io_executor ex_;
};

OutMessage frame(std::string text, std::shared_ptr<const std::atomic<bool>> gone = nullptr) {
  OutMessage m{OutMessage::Kind::Binary, std::move(text), {}};
  m.gone = std::move(gone);
  return m;
}

OutMessage ping() { return OutMessage{OutMessage::Kind::Ping, {}, {}}; }

// Queues `messages` before the writer starts, so they all wait behind each
// other, then runs the writer until the queue is drained and closed.
std::vector<std::string> written(std::vector<OutMessage> messages) {
  asio::io_context io;
  auto [tx, rx] = ombrel_config_common::async::make_queue<OutMessage>(kOutboundSlots);
  for (auto& m : messages) {
    if (tx.try_send(std::move(m)) != ombrel_config_common::async::TrySend::sent) ADD_FAILURE() << "queue full";
  }
  tx.reset();
  auto link = std::make_shared<RecordingLink>(io.get_executor());
  auto queue = std::make_shared<OutboundReceiver>(std::move(rx));
  auto gate = std::make_shared<WriteGate>(io.get_executor());
  gate->queue = queue;
  auto done = asio::co_spawn(io, writer_task(link, queue, nullptr, gate), asio::use_future);
  io.run();
  done.get();
  return link->writes;
}

TEST(WriterRun, FramesWaitingTogetherGoAsOneRunAndAPingEndsIt) {
  std::vector<OutMessage> messages;
  for (const char* f : {"a", "b", "c"}) messages.push_back(frame(f));
  messages.push_back(ping());
  messages.push_back(frame("d"));
  EXPECT_EQ(written(std::move(messages)), (std::vector<std::string>{"a+", "b+", "c", "PING", "d"}));
}

TEST(WriterRun, AGoneViewsFrameIsSkippedAndNeverLeavesTheRunOpen) {
  auto gone = std::make_shared<std::atomic<bool>>(true);
  std::vector<OutMessage> messages;
  messages.push_back(frame("a"));
  messages.push_back(frame("x", gone));
  messages.push_back(frame("b"));
  messages.push_back(frame("y", gone));
  EXPECT_EQ(written(std::move(messages)), (std::vector<std::string>{"a+", "b"}));
}

TEST(WriterRun, ARunEndsAtItsFrameLimitAndTheNextRunTakesTheRest) {
  std::vector<OutMessage> messages;
  for (std::size_t i = 0; i < kRunFrames + 2; ++i) messages.push_back(frame(std::to_string(i)));
  const auto writes = written(std::move(messages));
  ASSERT_EQ(writes.size(), kRunFrames + 2);
  EXPECT_EQ(writes[kRunFrames - 1], std::to_string(kRunFrames - 1));  // the first run's last
  EXPECT_EQ(writes[kRunFrames], std::to_string(kRunFrames) + "+");
  EXPECT_EQ(writes.back(), std::to_string(kRunFrames + 1));
}

}  // namespace
}  // namespace ombrel_runner::test
