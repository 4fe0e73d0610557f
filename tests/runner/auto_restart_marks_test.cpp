// The older-plugin marks: which sessions in the sessions map get the mark,
// when the clients are told, and what a run does when the sessions change
// under it.
#include <gtest/gtest.h>

#include <atomic>

#include "runner/auto_restart/marks.hpp"
#include "runner/plugins/plugins.hpp"
#include "support.hpp"

namespace ombrel_runner::auto_restart {
namespace {

using Launches = std::vector<plugins::SessionLaunch>;

// Runs the real marking code over a sessions map of its own with a scripted judge in place of the
// real one. Each judge call adds its input to judged, so the size of judged is the number of
// passes made so far, counted over all runs of the scene.
struct Scene {
  test::TempDir root;
  state::RunnerState state;
  state::ChangeReceiver notices;
  // Keeps the second half of what new_handle returns alive for the whole scene instead of letting
  // it go when add() returns.
  std::vector<session::TaskEnds> ends;
  std::vector<Launches> judged;
  // The judge: sessions whose first argument is "old" are older. A test
  // may change the map while the judge runs.
  std::function<void()> during;

  Scene() {
    state.sessions = session::new_sessions();
    state.changes = session::new_changes();
    // Subscribed before the first run, so that run's notice is counted too.
    notices = state.changes.subscribe();
    // One enabled and one disabled type; a name in neither entry, such as "gone", serves as an
    // unknown type.
    state.session_types = std::make_shared<state::SwapCell<std::vector<config::SessionTypeDef>>>(
        std::vector<config::SessionTypeDef>{{.id = "claude", .program = "claude", .agent = "claude"},
                                            {.id = "off", .program = "x", .enabled = false}});
    auto judge = [this](const Launches& launches) {
      judged.push_back(launches);
      // The hook is cleared before it is called, so it fires in one pass only; a repeated pass
      // then finds the map at rest. The flags below still come from the launches taken before the
      // hook's change.
      if (during) std::exchange(during, nullptr)();
      std::vector<bool> flags;
      // One flag per launch, in the same order; a launch without arguments counts as current.
      for (const auto& l : launches) flags.push_back(!l.arguments.empty() && l.arguments[0] == "old");
      return flags;
    };
    state.plugins = std::make_shared<plugins::Plugins>(root / "plugins", nullptr, judge);
  }
  session::SessionHandle& add(const std::string& type, std::vector<std::string> args) {
    auto bell = std::make_shared<Doorbell>(test::io().get_executor());
    auto [h, e] = session::new_handle(session::SessionId::v4(), bell, session::Activity::Waiting);
    ends.push_back(std::move(e));
    h.session_type = type;
    h.launch.args = std::move(args);
    h.context.claude_config_dir = "/cfg";
    // The key is read here, before the next statement moves the handle away. Tests keep the
    // returned reference across later adds, so the map must not relocate its elements on
    // insertion.
    auto& slot = state.sessions->map[h.session_id];
    slot = std::move(h);
    return slot;
  }
  void run() {
    test::run_async<bool>([this]() -> boost::asio::awaitable<bool> {
      co_await state.mark_older_plugin_sets();
      co_return true;
    });
  }
  // Empties the receiver, so each call counts only the notices since the previous one.
  std::size_t take_notices() {
    std::size_t n = 0;
    while (notices.try_receive()) ++n;
    return n;
  }
};

TEST(AutoRestartMarks, NoSessions) {
  Scene s;
  s.run();
  // The judge is asked even with nothing to judge, and no notice follows because no mark changed.
  ASSERT_EQ(s.judged.size(), 1u);
  EXPECT_TRUE(s.judged[0].empty());
  EXPECT_EQ(s.take_notices(), 0u);
}

TEST(AutoRestartMarks, MarksOlderSessionsAndTellsOnce) {
  Scene s;
  auto& old = s.add("claude", {"old", "--plugin-dir", "/p"});
  auto& current = s.add("claude", {"new"});
  s.run();
  EXPECT_EQ(old.older_plugins, 1);
  EXPECT_EQ(current.older_plugins, 0);
  EXPECT_EQ(s.take_notices(), 1u);
  ASSERT_EQ(s.judged.size(), 1u);
  for (const auto& l : s.judged[0]) {
    EXPECT_EQ(l.program, "claude");
    EXPECT_EQ(l.agent, "claude");
    EXPECT_EQ(l.claude_config_dir, "/cfg");
  }
  // The same verdicts again change no mark, so the clients are not told a second time.
  s.run();
  EXPECT_EQ(s.take_notices(), 0u);
}

TEST(AutoRestartMarks, EndedUnknownAndDisabledSessionsLoseTheMark) {
  struct Case {
    const char* name;
    std::function<void(session::SessionHandle&)> make;
  };
  const Case cases[] = {
      {"program ended", [](session::SessionHandle& h) { h.cells->ended = true; }},
      {"type disabled", [](session::SessionHandle& h) { h.session_type = "off"; }},
      {"type unknown", [](session::SessionHandle& h) { h.session_type = "gone"; }},
  };
  for (const auto& c : cases) {
    Scene s;
    auto& h = s.add("claude", {"old"});
    s.run();
    ASSERT_EQ(h.older_plugins, 1) << c.name;
    s.take_notices();
    // The arguments stay "old", so the judge would still flag this session; the mark goes because
    // the session is no longer among the launches handed over.
    c.make(h);
    s.run();
    EXPECT_EQ(h.older_plugins, 0) << c.name;
    EXPECT_EQ(s.take_notices(), 1u) << c.name;
    EXPECT_TRUE(s.judged.back().empty()) << c.name;
  }
}

TEST(AutoRestartMarks, ASessionRestartedMeanwhileIsJudgedAgain) {
  Scene s;
  auto& h = s.add("claude", {"new"});
  const auto id = h.session_id;
  s.during = [&] {
    // Restarted in place with older arguments while the judge ran.
    auto guard = s.state.sessions->mutex.try_lock();
    // The lock must be free at this point: a run may not hold the sessions mutex while the judge
    // works.
    ASSERT_TRUE(guard);
    s.state.sessions->map.at(id).launch.args = {"old"};
  };
  s.run();
  // The first pass judged "new", the second "old"; only the second verdict sets the mark, with a
  // single notice.
  EXPECT_EQ(s.judged.size(), 2u);
  EXPECT_EQ(s.state.sessions->map.at(id).older_plugins, 1);
  EXPECT_EQ(s.take_notices(), 1u);
  // A session that appeared meanwhile makes the pass repeat too.
  s.during = [&] {
    auto guard = s.state.sessions->mutex.try_lock();
    s.add("claude", {"old"});
  };
  s.run();
  // Two passes from the first run plus two from this one: the first saw one session, the repeat
  // saw both.
  EXPECT_EQ(s.judged.size(), 4u);
  for (const auto& [sid, handle] : s.state.sessions->map) EXPECT_EQ(handle.older_plugins, 1);
}

TEST(AutoRestartMarks, AFailedJudgeLeavesTheMarks) {
  Scene s;
  auto& h = s.add("claude", {"old"});
  s.run();
  s.take_notices();
  s.state.plugins = std::make_shared<plugins::Plugins>(
      s.root / "plugins", nullptr, [](const Launches&) -> std::vector<bool> { throw std::runtime_error("boom"); });
  // With "new" a working judge would clear the mark, so a mark still at 1 shows that the failed
  // verdict was not applied.
  s.state.sessions->map.at(h.session_id).launch.args = {"new"};
  s.run();
  EXPECT_EQ(h.older_plugins, 1);
  EXPECT_EQ(s.take_notices(), 0u);
  // Without a plugin manager nothing is decided.
  s.state.plugins.reset();
  s.run();
  EXPECT_EQ(h.older_plugins, 1);
}

TEST(AutoRestartMarks, ABurstOfSettingsChangesMakesOneRun) {
  Scene s;
  s.add("claude", {"old"});
  auto changed = ombrel_config_common::async::make_broadcast<std::uint64_t>(16);
  auto rx = changed.subscribe();
  changed.send(1);
  changed.send(2);
  changed.send(3);
  // All three changes are queued and the channel is closed before the task starts, so it finds
  // them together and can then finish.
  changed.close();
  test::run_async<bool>([&]() -> boost::asio::awaitable<bool> {
    co_await marks_task(s.state, std::move(rx));
    co_return true;
  });
  EXPECT_EQ(s.judged.size(), 1u);
}

TEST(AutoRestartMarks, SettleTidiesThenRuns) {
  Scene s;
  s.add("claude", {"old"});
  std::atomic<int> tidied{0};
  s.state.plugins = std::make_shared<plugins::Plugins>(
      s.root / "plugins", nullptr, [&](const Launches& l) { return std::vector<bool>(l.size(), true); },
      [&]() -> std::expected<void, std::string> {
        ++tidied;
        // Tidying fails on purpose: the marks run must follow all the same.
        return std::unexpected(std::string("no room"));
      });
  test::run_async<bool>([&]() -> boost::asio::awaitable<bool> {
    co_await s.state.settle_plugins_at_start();
    // The marks run is a task of its own; its notice tells it is done.
    co_await s.notices.receive();
    co_return true;
  });
  EXPECT_EQ(tidied, 1);
  EXPECT_EQ(s.state.sessions->map.begin()->second.older_plugins, 1);
}

// The start-up moves the state it settled into its owner: the run it
// started works on handles of its own.
TEST(AutoRestartMarks, SettleRunOutlivesTheStateItCameFrom) {
  Scene s;
  s.add("claude", {"old"});
  test::run_async<bool>([&]() -> boost::asio::awaitable<bool> {
    // The copy shares the sessions map with the scene, which is why the mark can be checked there
    // after the copy is gone.
    auto settled = std::make_unique<state::RunnerState>(s.state);
    co_await settled->settle_plugins_at_start();
    // Destroyed before the notice is awaited, so the marks run may still be under way at this
    // moment.
    settled.reset();
    co_await s.notices.receive();
    co_return true;
  });
  EXPECT_EQ(s.state.sessions->map.begin()->second.older_plugins, 1);
}

}  // namespace
}  // namespace ombrel_runner::auto_restart
