/*
 * Joins a hub and a runner inside one process and talks to them as two pages would, one on a
 * control connection and one on an edge to the runner "local". Frames pass through in-process
 * queues between the test's thread and two threads running the io_context, so the test polls for
 * answers. Shutdown has an order: close the pages, quit the runner, close the link, drop the work
 * guard; the context must then run dry by itself.
 */
#include "ardu/wire_in_process.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/temp_env.hpp"
#include "hub/client_edge.hpp"
#include "runner/state/quit.hpp"

namespace {

namespace asio = boost::asio;
namespace hub = ombrel_hub_engine;
using namespace std::chrono_literals;
using ombrel_proto::Frame;

using ombrel_proto::FrameKind;

// A page's connection over the in-process queues, read from the test: it
// sends JSON in frames of kind `up_kind` and reads those of `down_kind`.
struct PageConn {
  PageConn(FrameKind up_kind, FrameKind down_kind)
      : PageConn(hub::client_edge::make_in_process(), up_kind, down_kind) {}
  // Splits the pair: `edge` is the hub's end, to be moved into a spawn call, while `up` and `down`
  // stay with the test.
  PageConn(std::pair<hub::client_edge::ClientEdge, hub::client_edge::InProcessClient> made, FrameKind up_kind,
           FrameKind down_kind)
      : edge(std::move(made.first)),
        up(std::move(made.second.up)),
        down(std::move(made.second.down)),
        up_kind(up_kind),
        down_kind(down_kind) {}

  void send(std::string_view json) {
    // A frame is one kind byte followed by the JSON text.
    Frame f{static_cast<std::uint8_t>(up_kind)};
    f.insert(f.end(), json.begin(), json.end());
    ASSERT_EQ(up.try_send(std::move(f)), ombrel_config_common::async::TrySend::sent);
  }
  // The text of the first control frame holding every one of `parts`; ""
  // when the connection ends or nothing comes within the limit.
  std::string wait_for(std::initializer_list<std::string_view> parts, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto item = down.try_receive();
      if (!item) {
        // No item means nothing is waiting just now; it is the end only if the queue is finished
        // as well.
        if (down.is_finished()) return "";
        std::this_thread::sleep_for(2ms);
        continue;
      }
      // Passes over the end marker, empty frames and other kinds. Whatever is read here without
      // matching is gone, so a later wait cannot find it.
      if (!*item || (*item)->empty() || (**item)[0] != static_cast<std::uint8_t>(down_kind)) continue;
      std::string text(reinterpret_cast<const char*>((*item)->data()) + 1, (*item)->size() - 1);
      if (std::getenv("JOIN_DEBUG")) std::fprintf(stderr, "got: %.300s\n", text.c_str());
      bool all = true;
      // All parts must be in the same frame, in whatever order.
      for (auto p : parts) all = all && text.find(p) != std::string::npos;
      if (all) return text;
    }
    return "";
  }

  // Ends the connection from the page's side and waits for the hub's end.
  void close() {
    up.close();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto item = down.try_receive();
      // An end marker or a finished queue both count as the hub's end; frames still queued before
      // it are dropped without a pause.
      if (item && !*item) return;
      if (!item && down.is_finished()) return;
      if (!item) std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the hub did not end the page's connection";
  }

  hub::client_edge::ClientEdge edge;
  ombrel_config_common::async::QueueSender<Frame> up;
  ombrel_config_common::async::QueueReceiver<hub::client_edge::DownItem> down;
  FrameKind up_kind;
  FrameKind down_kind;
};

TEST(InProcessJoin, PagesReachTheRunnerThroughTheHubWithNoPortOpen) {
  ombrel_test::TempDir home;
  ombrel_test::ScopedEnv root("OMBREL_HOME", home.path().string());
  ombrel_test::ScopedEnv shell("SHELL", "/bin/sh");
  asio::io_context io;
  // Without the guard, run() could return before the first coroutine is spawned, and the threads
  // would end.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  auto joined = asio::co_spawn(io, ombrel_ardu_core::wire_in_process(io.get_executor(), {}), asio::use_future).get();
  ASSERT_TRUE(joined) << joined.error();

  // This connection sends and receives frames of different kinds, while the runner's uses Control
  // both ways.
  PageConn control(FrameKind::ControlHello, FrameKind::ControlEvent);
  joined->hub.spawn_control(std::move(control.edge), std::optional<std::string>("local"));
  control.send(R"({"op":"hello"})");
  EXPECT_NE(control.wait_for({R"("snapshot")", R"("id":"local")"}), "");

  PageConn runner(FrameKind::Control, FrameKind::Control);
  joined->hub.spawn_edge_a(std::move(runner.edge), "local", hub::authz::SessionRole::ReadWrite);
  runner.send(R"({"op":"list","id":1})");
  EXPECT_NE(runner.wait_for({R"("sessions")"}), "");

  control.close();
  runner.close();
  // The strand keeps the steps of the quit from overlapping though two threads run the context,
  // and get() holds the link open until the quit is done.
  asio::co_spawn(asio::make_strand(io), ombrel_runner::state::quit_runner(joined->runner), asio::use_future).get();
  joined->close_link();
  // Everything the join started ends once its link is closed: the threads
  // run out of work. Stopping them earlier would leave tasks parked.
  work.reset();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!io.stopped() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(io.stopped()) << "tasks of the join are still running after its link closed";
  // Changes nothing when the context has run dry; after a timeout it makes run() return so that
  // the threads can be joined.
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
