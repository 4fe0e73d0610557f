// The auto-restart task, pass by pass, with its clocks in the test's hands:
// sessions in a real sessions map, their notes and Claude Code records
// written by hand, and the restart routine replaced by a recording one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/debug_form.hpp"
#include "runner/auto_restart/task.hpp"
#include "runner/plugins/plugins.hpp"
#include "support.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::auto_restart {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using NK = auto_restart::NotRestarted::Kind;
using Outcome = std::expected<session::SessionId, auto_restart::NotRestarted>;

struct TaskScene {
  test::TempDir root;
  std::shared_ptr<plugins::SwitchCell> switches =
      std::make_shared<plugins::SwitchCell>(plugins::Switches{{"updater", true}});
  state::RunnerState state;
  state::ChangeReceiver notices;
  std::vector<session::TaskEnds> ends;
  MonoTime mono = MonoClock::now();
  MonoTime base = MonoClock::now();  // what the sessions' own times count from
  WallTime wall = WallClock::now();
  Seen seen;
  TaskRoad road;
  std::vector<session::SessionId> restarts;  // what the routine was asked
  Outcome next = std::unexpected(auto_restart::NotRestarted::of(NK::Unknown));

  TaskScene() {
    state.sessions = session::new_sessions();
    state.changes = session::new_changes();
    notices = state.changes.subscribe();
    state.claude_home = root / "claude";
    state.plugins = std::make_shared<plugins::Plugins>(root / "plugins", switches);
    fs::create_directories(root / "claude/sessions");
    fs::create_directories(root / "updater");
    road.clocks.mono = [this] { return mono; };
    road.clocks.wall = [this] { return wall; };
    road.restart = [this](session::SessionId id, const WatchedSession&) -> boost::asio::awaitable<Outcome> {
      restarts.push_back(id);
      co_return next;
    };
  }

  // A Claude Code session that passes every rung once its note's counter
  // grows: waiting `waited_s`, its record idle, its note free.
  session::SessionHandle& add(const std::string& conversation, std::uint32_t pid, int waited_s = 600) {
    auto bell = std::make_shared<Doorbell>(test::io().get_executor());
    auto [h, e] = session::new_handle(session::SessionId::v4(), bell, session::Activity::Waiting);
    ends.push_back(std::move(e));
    session::set_waiting(*h.cells, true);
    {
      std::lock_guard lock(h.cells->restart_mutex);
      h.cells->restart.last_input = base - seconds(waited_s);
      h.cells->restart.waiting_since = base - seconds(waited_s);
    }
    h.older_plugins = 1;
    h.conversation = conversation;
    h.pid = pid;
    h.process_start_token = std::pair<std::string, std::uint32_t>{"stamp", pid};
    test::write_file(root / "claude/sessions" / (std::to_string(pid) + ".json"),
                     R"({"sessionId":")" + conversation + R"(","status":"idle","procStart":"stamp"})");
    note(h, 1);
    auto& slot = state.sessions->map[h.session_id];
    slot = std::move(h);
    return slot;
  }
  void note(const session::SessionHandle& h, int n, bool free = true) {
    const auto p = state.plugins->note_of(h.session_id);
    test::write_file(p, R"({"v":1,"session":")" + *h.conversation + R"(","n":)" + std::to_string(n) +
                            R"(,"free":)" + (free ? "true" : "false") + "}");
    // The note was just written: the test's wall clock starts again from now.
    wall = WallClock::now();
  }

  void run_pass() {
    test::run_async<bool>([this]() -> boost::asio::awaitable<bool> {
      co_await pass(state, seen, road);
      co_return true;
    });
  }
  std::size_t take_notices() {
    std::size_t n = 0;
    while (auto r = notices.try_receive()) ++n;
    return n;
  }
  // As if the announcement's 60 s had passed on the session's own clock.
  void age_plan(const session::SessionHandle& h) {
    std::lock_guard lock(h.cells->restart_mutex);
    if (h.cells->restart.plan) h.cells->restart.plan->planned_at -= seconds(61);
  }
};

TEST(AutoRestartTask, AnnouncesThenRestartsAfterTheDelay) {
  TaskScene s;
  auto& h = s.add("conv", 4242);
  const auto id = h.session_id;
  // The first good note only sets the counter to beat.
  s.run_pass();
  EXPECT_FALSE(s.seen.pending);
  EXPECT_EQ(s.seen.first_words.at(id), 1u);
  EXPECT_EQ(s.seen.holds.at(id), Hold::of(Hold::Kind::Unproven));
  EXPECT_EQ(s.take_notices(), 0u);
  // A newer note: announced, and the clients are told.
  s.note(h, 2);
  s.run_pass();
  ASSERT_EQ(s.seen.pending, id);
  EXPECT_EQ(s.take_notices(), 1u);
  const auto plan = h.restart_planned();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->first, "plugins");
  EXPECT_GT(plan->second, seconds(59));
  // A second later: not yet.
  s.mono += seconds(1);
  s.wall += seconds(1);
  s.run_pass();
  EXPECT_TRUE(s.restarts.empty());
  EXPECT_EQ(s.seen.pending, id);
  // The delay is over: the routine is asked, the conversation remembered.
  s.age_plan(h);
  s.mono += seconds(1);
  s.wall += seconds(1);
  const auto fresh = session::SessionId::v4();
  s.next = fresh;
  s.run_pass();
  EXPECT_EQ(s.restarts, std::vector<session::SessionId>{id});
  EXPECT_FALSE(s.seen.pending);
  EXPECT_EQ(s.seen.restarted.at("conv"), s.state.plugins->on());
  EXPECT_FALSE(h.restart_planned());
  EXPECT_EQ(s.take_notices(), 1u);
  // Later passes leave the conversation alone for these plugins.
  s.note(h, 3);
  s.run_pass();
  EXPECT_FALSE(s.seen.pending);
  EXPECT_EQ(s.restarts.size(), 1u);
}

TEST(AutoRestartTask, ALookMoreThanFiveSecondsLaterCallsItOff) {
  struct Case {
    const char* name;
    seconds mono, wall;
    bool off;
  };
  const Case cases[] = {
      {"both clocks 1 s", seconds(1), seconds(1), false},
      {"wall clock went back", seconds(1), seconds(-20), false},
      {"monotonic 6 s", seconds(6), seconds(1), true},
      {"wall clock 60 s (slept)", seconds(1), seconds(60), true},
  };
  for (const auto& c : cases) {
    TaskScene s;
    auto& h = s.add("conv", 4242);
    s.seen.first_words[h.session_id] = 1;
    s.note(h, 2);
    s.run_pass();
    ASSERT_TRUE(s.seen.pending) << c.name;
    s.take_notices();
    // The note was written 30 s before the announcement.
    const auto note_path = s.state.plugins->note_of(h.session_id);
    fs::last_write_time(note_path, fs::last_write_time(note_path) - seconds(30));
    s.mono += c.mono;
    s.wall += c.wall;
    s.run_pass();
    EXPECT_EQ(!s.seen.pending, c.off) << c.name;
    EXPECT_EQ(!h.restart_planned(), c.off) << c.name;
    EXPECT_EQ(s.take_notices(), c.off ? 1u : 0u) << c.name;
    EXPECT_TRUE(s.restarts.empty()) << c.name;
  }
}

TEST(AutoRestartTask, WhatEndsAnAnnouncement) {
  struct Case {
    const char* name;
    std::function<void(TaskScene&, const session::SessionHandle&)> meanwhile;
    std::size_t notices;
    bool plan_left;  // the session left the map with its plan
  };
  const Case cases[] = {
      {"its plugin takes it", [](TaskScene& s, const session::SessionHandle& h) { s.note(h, 3, false); }, 1, false},
      {"input",
       [](TaskScene&, const session::SessionHandle& h) {
         std::lock_guard lock(h.cells->restart_mutex);
         h.cells->restart.last_input = MonoClock::now();
       },
       1, false},
      {"the user puts it off", [](TaskScene&, const session::SessionHandle& h) { h.unplan_restart(); }, 0, false},
      {"the runner stops", [](TaskScene& s, const session::SessionHandle&) { s.state.stop_gate.stop(); }, 1, false},
      {"the session leaves",
       [](TaskScene& s, const session::SessionHandle& h) { s.state.sessions->map.erase(h.session_id); }, 0, true},
  };
  for (const auto& c : cases) {
    TaskScene s;
    const auto copy = s.add("conv", 4242);
    s.seen.first_words[copy.session_id] = 1;
    s.note(copy, 2);
    s.run_pass();
    ASSERT_TRUE(s.seen.pending) << c.name;
    s.take_notices();
    c.meanwhile(s, copy);
    s.mono += seconds(1);
    s.wall += seconds(1);
    s.age_plan(copy);
    s.run_pass();
    EXPECT_FALSE(s.seen.pending) << c.name;
    EXPECT_EQ(copy.restart_planned().has_value(), c.plan_left) << c.name;
    EXPECT_EQ(s.take_notices(), c.notices) << c.name;
    EXPECT_TRUE(s.restarts.empty()) << c.name;
  }
}

// The user's "put it off", sent as a client sends it to a runner that
// serves the scene's sessions and plugins: every later pass leaves the
// session alone until the set of plugins switched on changes.
TEST(AutoRestartTask, APutOffHoldsUntilThePluginsOnChange) {
  TaskScene s;
  test::TestRunner runner(cli::Resolved::for_ardu(), ws::conn::ClientKind::local, {}, nullptr,
                          [&s](state::RunnerState& r) {
                            r.sessions = s.state.sessions;
                            r.changes = s.state.changes;
                            r.plugins = s.state.plugins;
                          });
  auto& h = s.add("conv", 4242);
  const auto id = h.session_id;
  s.seen.first_words[id] = 1;
  s.note(h, 2);
  s.run_pass();
  ASSERT_EQ(s.seen.pending, id);
  s.take_notices();

  test::WsClient client(runner.socket());
  EXPECT_EQ(client.ask({{"op", "put_off_restart"}, {"id", 1}, {"session_id", id.to_string()}}),
            nlohmann::json({{"op", "ok"}, {"id", 1}}));
  EXPECT_FALSE(h.restart_planned());
  EXPECT_EQ(s.take_notices(), 1u);
  for (int n = 3; n <= 5; ++n) {
    s.note(h, n);
    s.run_pass();
    EXPECT_FALSE(s.seen.pending) << n;
    EXPECT_FALSE(h.restart_planned()) << n;
  }
  EXPECT_TRUE(s.restarts.empty());
  EXPECT_EQ(s.take_notices(), 0u);

  // Another set of plugins switched on: the restart is planned again.
  s.switches->store({{"updater", true}, {"linker", false}});
  s.note(h, 6);
  s.run_pass();
  EXPECT_EQ(s.seen.pending, id);
  EXPECT_TRUE(h.restart_planned());
  EXPECT_EQ(s.take_notices(), 1u);
}

TEST(AutoRestartTask, OutcomesOfTheRestart) {
  struct Case {
    const char* name;
    auto_restart::NotRestarted why;
    bool never_again;
  };
  const Case cases[] = {
      {"unknown", auto_restart::NotRestarted::of(NK::Unknown), false},
      {"busy", auto_restart::NotRestarted::of(NK::Busy), false},
      {"in use", auto_restart::NotRestarted::taken(Hold::of(Hold::Kind::NotIdle)), false},
      {"did not end", auto_restart::NotRestarted::of(NK::StillRunning), true},
      {"refused", auto_restart::NotRestarted::unfit("no such program"), true},
  };
  for (const auto& c : cases) {
    TaskScene s;
    auto& h = s.add("conv", 4242);
    s.seen.first_words[h.session_id] = 1;
    s.note(h, 2);
    s.run_pass();
    ASSERT_TRUE(s.seen.pending);
    s.age_plan(h);
    s.next = std::unexpected(c.why);
    s.run_pass();
    EXPECT_EQ(s.restarts.size(), 1u) << c.name;
    EXPECT_FALSE(s.seen.pending) << c.name;
    EXPECT_FALSE(h.restart_planned()) << c.name;
    EXPECT_EQ(s.seen.failed.contains("conv"), c.never_again) << c.name;
    // The next pass announces it again unless it failed.
    s.note(h, 3);
    s.run_pass();
    EXPECT_EQ(s.seen.pending.has_value(), !c.never_again) << c.name;
  }
}

TEST(AutoRestartTask, TheLongestWaitingGoesFirstAndAlone) {
  TaskScene s;
  auto& a = s.add("conv-a", 4242, 400);
  auto& b = s.add("conv-b", 4243, 900);
  s.seen.first_words[a.session_id] = 1;
  s.seen.first_words[b.session_id] = 1;
  s.note(a, 2);
  s.note(b, 2);
  s.run_pass();
  EXPECT_EQ(s.seen.pending, b.session_id);
  EXPECT_FALSE(a.restart_planned());
  EXPECT_EQ(s.take_notices(), 1u);
}

TEST(AutoRestartTask, APassForgetsGoneSessionsAndSweepsNotes) {
  TaskScene s;
  auto& h = s.add("conv", 4242);
  const auto gone = session::SessionId::v4();
  s.seen.first_words[gone] = 3;
  s.seen.holds[gone] = Hold::of(Hold::Kind::NotIdle);
  const auto stale = s.root / "updater" / (gone.to_string() + ".json");
  test::write_file(stale, "{}");
  s.wall = WallClock::now() + seconds(151);
  s.run_pass();
  EXPECT_FALSE(s.seen.first_words.contains(gone));
  EXPECT_FALSE(s.seen.holds.contains(gone));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(s.state.plugins->note_of(h.session_id)));
  // Without a plugin manager nothing at all happens.
  s.state.plugins.reset();
  test::write_file(stale, "{}");
  s.run_pass();
  EXPECT_TRUE(fs::exists(stale));
}

TEST(AutoRestartTask, LongestWaitingFirstKeepsTies) {
  TaskScene s;
  std::vector<session::SessionHandle> hs;
  for (const int w : {100, 900, 0, 500, 0}) {
    hs.push_back(s.add("c" + std::to_string(hs.size()), 1, w));
    if (w == 0) session::set_waiting(*hs.back().cells, false);  // no waiting time
  }
  const auto order = longest_waiting_first(hs);
  ASSERT_EQ(order.size(), 5u);
  const std::size_t want[] = {1, 3, 0, 2, 4};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(order[i].session_id, hs[want[i]].session_id) << i;
}

}  // namespace
}  // namespace ombrel_runner::auto_restart
