// The control bus: who receives what, and the lag notice of a subscriber
// that fell more than 256 events behind.
#include "hub/control/bus.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "hub/stores_support.hpp"

namespace {

using namespace ombrel_hub_engine::control;
using hub_test::drain;

// The text that `drain` gives for one event, built by hand so that the bus tests compare plain
// strings.
std::string removed(int i) { return R"({"ev":"runner_removed","id":")" + std::to_string(i) + "\"}"; }

TEST(ControlBus, SubscribersReceiveOnlyWhatIsSentAfterThey) {
  ControlBus bus;
  bus.send(RunnerRemoved{"0"});  // nobody listens: dropped
  auto a = bus.subscribe();
  bus.send(RunnerRemoved{"1"});
  // `a` gets event 2 although it was sent through the copy, and `b`, which subscribed through the
  // copy, is counted by the original.
  const ControlBus copy = bus;  // copies share the bus
  auto b = copy.subscribe();
  copy.send(RunnerRemoved{"2"});
  EXPECT_EQ(bus.subscriber_count(), 2u);
  EXPECT_EQ(drain(a), (std::vector<std::string>{removed(1), removed(2)}));
  EXPECT_EQ(drain(b), (std::vector<std::string>{removed(2)}));
}

TEST(ControlBus, ASubscriberMoreThan256BehindIsToldHowManyItLost) {
  ControlBus bus;
  auto slow = bus.subscribe();
  auto keen = bus.subscribe();
  std::vector<std::string> kept;
  for (int i = 0; i < 300; ++i) {
    bus.send(RunnerRemoved{std::to_string(i)});
    // Emptied after every send, this subscriber never falls behind and gets all 300 events, so one
    // subscriber's lag costs another nothing.
    for (auto& t : drain(keen)) kept.push_back(std::move(t));
  }
  EXPECT_EQ(kept.size(), 300u);
  const auto got = drain(slow);
  // One notice and the 256 newest events. 300 - 256 = 44 were lost, numbers 0 to 43, so the first
  // one kept is 44 and the last, at index 256, is 299.
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[0], "lagged 44");
  EXPECT_EQ(got[1], removed(44));
  EXPECT_EQ(got[256], removed(299));

  // Exactly 256 behind is not a lag.
  auto exact = bus.subscribe();
  for (int i = 0; i < 256; ++i) bus.send(RunnerRemoved{std::to_string(i)});
  const auto all = drain(exact);
  ASSERT_EQ(all.size(), 256u);
  EXPECT_EQ(all[0], removed(0));
}

TEST(ControlBus, AWaitingSubscriberWakesForAnEventFromAnotherThread) {
  ControlBus bus;
  boost::asio::io_context io;
  std::string got;
  // Subscribed before the sender thread exists, so the event is kept for it even if it is sent
  // before `receive` begins to wait.
  auto rx = bus.subscribe();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto r = co_await rx.receive();
        if (r.kind == ControlBus::Received::Kind::message) got = event_json(**r.message);
      },
      boost::asio::detached);
  std::thread sender([&] { bus.send(Workspace{"local", "views", 1, "{}"}); });
  // Returns once the coroutine has finished, that is, after the event came in; if the wake-up from
  // the other thread were lost, the test would hang here.
  io.run();
  sender.join();
  EXPECT_EQ(got, R"({"ev":"workspace","owner":"local","name":"views","version":1,"workspace":"{}"})");
}

}  // namespace
