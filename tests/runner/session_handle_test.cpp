// The session handle: its cells and the senders of its command queue.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "runner/session/handle.hpp"
#include "support.hpp"

namespace ombrel_runner::session {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Tests a session handle with no child process behind it: the tests themselves play the session
// task by receiving from the command queue or closing it. The first tests run coroutines that send
// commands and look at what comes back when the task is gone, slow or silent. The later ones call
// the handle directly and check the state kept in its shared cells.
std::pair<SessionHandle, TaskEnds> fresh() {
  return new_handle(ombrel_config_common::Uuid::v4(), std::make_shared<Doorbell>(test::io().get_executor()),
                    Activity::Running);
}

// With the receiving end gone, requests that expect an answer must return empty or false instead
// of waiting for ever, and seen and input must still return.
TEST(PtySessionHandle, SendersOnAClosedQueueGiveNothing) {
  auto [handle, ends] = fresh();
  ends.commands.reset();  // the task has ended
  struct Got {
    std::optional<Size> size;
    std::optional<AttachAnswer> attach;
    // Both start as true, so a false at the end can only have come from the calls.
    bool end = true, quit = true;
  };
  auto got = test::run_async<Got>([h = handle]() -> asio::awaitable<Got> {
    Got g;
    g.size = co_await h.size();
    cmd::Attach a;
    g.attach = co_await h.attach(std::move(a));
    g.end = co_await h.end_and_wait();
    g.quit = co_await h.quit();
    co_await h.seen();  // finishes silently
    co_await h.input("x");
    co_return g;
  });
  EXPECT_FALSE(got.size);
  EXPECT_FALSE(got.attach);
  EXPECT_FALSE(got.end);
  EXPECT_FALSE(got.quit);
}

TEST(PtySessionHandle, QuitOnAFullQueueWaitsForRoom) {
  auto [handle, ends] = fresh();
  struct Got {
    bool waited = false;
    bool quit = false;
    std::size_t queued = 0;
  };
  auto got = test::run_async<Got>([&, h = handle]() -> asio::awaitable<Got> {
    // Nobody receives yet, so these sends fill every slot and the next command has to wait.
    for (std::size_t i = 0; i < kCommandSlots; ++i) co_await h.seen();
    // Shared with the detached coroutine; it stays empty while quit is still waiting, which a
    // plain bool could not tell from a result of false.
    auto done = std::make_shared<std::optional<bool>>();
    const auto executor = co_await asio::this_coro::executor;
    auto quitting = [h, done]() -> asio::awaitable<void> { *done = co_await h.quit(); };
    // co_spawn gets the lambda itself, not its awaitable, and so keeps the captured handle and
    // result alive while the coroutine runs.
    asio::co_spawn(executor, std::move(quitting), asio::detached);
    // Gives quit time to run and meet the full queue; without the pause, an empty result could
    // just mean that it had not started.
    asio::steady_timer pause(executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    Got g;
    g.waited = !done->has_value();
    co_await ends.commands.receive();  // the task takes one command
    while (!done->has_value()) {
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    // The first star follows the shared pointer, the second the optional. No task acts on the quit
    // here, so true means that it was queued, not that a session ended.
    g.quit = **done;
    while (ends.commands.try_receive()) ++g.queued;
    co_return g;
  });
  EXPECT_TRUE(got.waited);
  EXPECT_TRUE(got.quit);
  EXPECT_EQ(got.queued, kCommandSlots);  // 255 seen and the quit
}

TEST(PtySessionHandle, DroppedReplySlotGivesNothing) {
  auto [handle, ends] = fresh();
  auto got = test::run_async<std::pair<std::optional<Size>, bool>>(
      [&, h = handle]() -> asio::awaitable<std::pair<std::optional<Size>, bool>> {
        // A task that takes the commands and drops their reply slots.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              // One round for each request below. The command is destroyed at the end of its
              // round, and its unanswered reply slot with it, which is what wakes the waiting
              // sender.
              for (int i = 0; i < 2; ++i) {
                auto c = co_await ends.commands.receive();
                if (!c) co_return;
              }
            },
            asio::detached);
        auto size = co_await h.size();
        auto end = co_await h.end_and_wait();
        co_return std::pair{size, end};
      });
  EXPECT_FALSE(got.first);
  EXPECT_FALSE(got.second);
}

TEST(PtySessionHandle, CommandNumbers) {
  // Attach is the one command here with two numbers: 0 without since, 1 with it.
  cmd::Attach plain, since;
  since.since = 5;
  struct Case {
    SessionCommand command;
    std::uint8_t number;
  };
  std::vector<Case> cases;
  cases.push_back({std::move(plain), 0});
  cases.push_back({std::move(since), 1});
  cases.push_back({cmd::Detach{}, 2});
  cases.push_back({cmd::Input{}, 3});
  cases.push_back({cmd::Resize{}, 4});
  cases.push_back({cmd::TurnReport{}, 5});
  cases.push_back({cmd::ClaimSize{}, 6});
  cases.push_back({cmd::Seen{}, 7});
  cases.push_back({cmd::GetSize{}, 8});
  cases.push_back({cmd::Mute{}, 9});
  cases.push_back({cmd::Redraw{}, 10});
  cases.push_back({cmd::Rename{}, 11});
  // The numbers jump from 11 to 14, so a command's place in this list is not its number.
  cases.push_back({cmd::End{}, 14});
  cases.push_back({cmd::CancelEnd{}, 15});
  cases.push_back({cmd::Stop{}, 16});
  cases.push_back({cmd::Quit{}, 17});
  for (const auto& c : cases) EXPECT_EQ(command_number(c.command), c.number);
}

TEST(PtySessionHandle, CompactAtThreshold) {
  auto [h, ends] = fresh();
  struct Case {
    bool present;
    std::uint8_t percent;
    std::optional<std::uint8_t> stored;
  };
  // One handle serves all rows, so the third also shows that an absent threshold clears the stored
  // 99. A value of 100 counts as none, while 0 is kept as a real threshold.
  for (auto c : {Case{true, 100, std::nullopt}, Case{true, 99, 99}, Case{false, 50, std::nullopt}, Case{true, 0, 0}}) {
    h.set_compact_at(c.present, c.percent);
    EXPECT_EQ(h.compact_at(), c.stored);
  }
}

TEST(PtySessionHandle, RestartPlanning) {
  auto [h, ends] = fresh();
  EXPECT_FALSE(h.unplan_restart());
  EXPECT_FALSE(h.restart_planned());
  // Input just now: a plan that needs 300 s of quiet is refused.
  EXPECT_FALSE(h.plan_restart("plugins", 10s, 300s));
  // A required quiet of 0 s accepts the plan even right after input.
  EXPECT_TRUE(h.plan_restart("first", 0s, 0s));
  EXPECT_FALSE(h.plan_restart("second", 10s, 300s));  // keeps the earlier plan
  auto planned = h.restart_planned();
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->first, "first");
  EXPECT_EQ(planned->second, 0ns);  // past due: zero, never negative
  {
    // Moves the last input 301 s back, just past the 300 s the next plan needs, so the test need
    // not wait. The new plan then replaces "first".
    std::lock_guard lock(h.cells->restart_mutex);
    h.cells->restart.last_input -= 301s;
  }
  EXPECT_TRUE(h.plan_restart("second", 10s, 300s));
  EXPECT_EQ(h.restart_planned()->first, "second");
  // The result tells whether there was a plan to drop, hence true and then false.
  EXPECT_TRUE(h.unplan_restart());
  EXPECT_FALSE(h.unplan_restart());

  // Nothing put off yet differs from an empty list put off, and the lists compare in order: "b",
  // "a" does not match "a", "b".
  EXPECT_FALSE(h.restart_put_off({}));
  h.put_restart_off({});
  EXPECT_TRUE(h.restart_put_off({}));
  h.put_restart_off({"a", "b"});
  EXPECT_TRUE(h.restart_put_off({"a", "b"}));
  EXPECT_FALSE(h.restart_put_off({"b", "a"}));

  EXPECT_FALSE(h.waited());
  set_waiting(*h.cells, true);
  EXPECT_TRUE(h.waited());
  h.restarted_by_runner("why");
  ASSERT_TRUE(h.restarted_by_itself());
  EXPECT_TRUE(h.plan_restart("again", 1s, 0s));
  // Input clears both the plan and the mark left by restarted_by_runner. With neither left, the
  // second call returns false.
  EXPECT_TRUE(note_input(*h.cells));
  EXPECT_FALSE(h.restarted_by_itself());
  EXPECT_FALSE(h.restart_planned());
  EXPECT_FALSE(note_input(*h.cells));
}

TEST(PtySessionHandle, KeptAlertPrefersTheLiveAlert) {
  auto [h, ends] = fresh();
  {
    std::lock_guard lock(h.cells->kept_alert_mutex);
    h.cells->kept_alert = {100, true};
  }
  EXPECT_EQ(h.kept_alert(), (KeptAlert{100, true}));
  // Once a live alert has a start time, its pair is returned in place of the kept one: 200 and
  // false instead of 100 and true.
  h.cells->alert_since = 200;
  h.cells->alert_quiet = false;
  EXPECT_EQ(h.kept_alert(), (KeptAlert{200, false}));
}

TEST(PtySessionHandle, AgentNameAndReport) {
  auto [h, ends] = fresh();
  h.set_agent_name("claude");
  h.set_agent_name("claude");
  EXPECT_EQ(h.agent_name(), "claude");
  EXPECT_FALSE(h.is_compacting());
  ombrel_connector::wire::State s;
  s.phase = "compacting";
  h.set_agent_report(s);
  EXPECT_TRUE(h.is_compacting());
  // An empty report removes the earlier one, so the compacting phase does not linger.
  h.set_agent_report(std::nullopt);
  EXPECT_FALSE(h.agent_report());
}

TEST(PtySessionHandle, EpochMsNeverBelowOne) { EXPECT_GE(epoch_ms_now(), 1u); }

}  // namespace
}  // namespace ombrel_runner::session
