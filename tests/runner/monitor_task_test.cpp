// The agent monitor's pass over a real sessions map: what it writes into the
// sessions, what it queues for their tasks, and which events and notices it
// sends, with scripted scan results (the scan itself: monitor_scan_test).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "runner/monitor/claude_monitor.hpp"
#include "runner/pty/doorbell.hpp"
#include "support.hpp"

namespace mon = ombrel_runner::claude_monitor;
namespace session = ombrel_runner::session;
namespace test = ombrel_runner::test;
using namespace std::chrono_literals;
using session::Activity;

namespace {

// Holds a monitor over a real sessions map, with receivers on both broadcasts and a scripted scan
// in place of the real one. The scan callback keeps `this`, so a Rig must stay where it was built.
struct Rig {
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  session::Changes changes = session::new_changes();
  session::Events events = session::new_events();
  // Initialised from `changes` above, so the member order matters. Subscribing before the first
  // pass lets the tests see what that pass sends.
  ombrel_config_common::async::BroadcastReceiver<session::Change> change_rx = changes.subscribe();
  ombrel_config_common::async::BroadcastReceiver<std::string> event_rx = events.subscribe();
  // The receiving ends of the sessions' queues, in the order of the add() calls; reports(i) uses
  // that index.
  std::vector<session::TaskEnds> ends;
  std::vector<mon::ScanResult> script;  // one per pass; a pass past the end throws
  std::vector<mon::ScanRequest> seen;
  std::shared_ptr<ombrel_config_common::async::BlockingPool> pool =
      std::make_shared<ombrel_config_common::async::BlockingPool>(1);
  std::optional<mon::Monitor> monitor;
  std::size_t next = 0;

  Rig() {
    mon::MonitorArgs args;
    args.sessions = sessions;
    args.period = 50ms;
    args.changes = changes;
    args.events = events;
    args.pool = pool;
    args.scan = [this](const mon::ScanRequest& rq) {
      // Noted before the script is looked at, so a pass whose scan throws is counted in `seen`
      // too.
      seen.push_back(rq);
      // Throws without moving `next`, so a result appended to the script later is the one the next
      // pass gets.
      if (next >= script.size()) throw std::runtime_error("scan failed");
      return script[next++];
    };
    monitor.emplace(std::move(args));
  }

  // Registers a session and returns a copy of its handle. Name and cells are shared between the
  // copies, so the tests read them from the returned handle; a changed conversation shows only in
  // the map's copy, which at() fetches.
  session::SessionHandle add(std::optional<std::string> cwd, std::optional<std::string> conversation,
                             bool codex = false) {
    auto bell = std::make_shared<ombrel_runner::Doorbell>(test::io().get_executor());
    auto [h, e] = session::new_handle(session::SessionId::v4(), bell, Activity::Running);
    ends.push_back(std::move(e));
    h.cwd = std::move(cwd);
    h.conversation = std::move(conversation);
    if (codex) h.agent = "codex";
    // Stored last, since the map takes a copy and later changes to `h.cwd` or `h.agent` would not
    // reach it.
    sessions->map[h.session_id] = h;
    return h;
  }

  session::SessionHandle at(const session::SessionId& id) { return sessions->map.at(id); }

  // Runs one pass to its end before returning, so the checks after it need no waiting. The bool is
  // there only to give run_async a value.
  void pass() {
    test::run_async<bool>([this]() -> boost::asio::awaitable<bool> {
      co_await monitor->pass();
      co_return true;
    });
  }

  // Empties the receiver and counts what held a message, so each call tells only what came since
  // the one before. Tests also call it just to discard earlier notices.
  std::size_t notices() {
    std::size_t n = 0;
    while (auto r = change_rx.try_receive()) n += r->message ? 1 : 0;
    return n;
  }
  // Empties the event receiver as well, keeping the order of sending; a second call without a pass
  // between gives an empty list.
  std::vector<nlohmann::json> sent() {
    std::vector<nlohmann::json> out;
    while (auto r = event_rx.try_receive())
      if (r->message) out.push_back(nlohmann::json::parse(*r->message));
    return out;
  }
  // Drains the whole queue of session `i` and keeps the turn reports; commands of other kinds are
  // taken out and dropped.
  std::vector<session::cmd::TurnReport> reports(std::size_t i) {
    std::vector<session::cmd::TurnReport> out;
    while (auto c = ends[i].commands.try_receive())
      if (auto* t = std::get_if<session::cmd::TurnReport>(&*c)) out.push_back(*t);
    return out;
  }
};

mon::SessionReading reading(std::string name, Activity a, std::int64_t last_active = 0, std::uint64_t used = 0) {
  mon::SessionReading r;
  r.name = std::move(name);
  r.activity = a;
  r.last_active_ms = last_active;
  // Zero tokens means a reading without a fill, so such a reading gives no figures to publish as
  // context.
  if (used) {
    ombrel_runner::context::Fill f;
    f.used_tokens = used;
    f.window_tokens = 200'000;
    f.window_source = "model";
    f.at = 5;
    f.model = "m";
    r.fill = f;
  }
  return r;
}

}  // namespace

// Feeds the same result to two passes: the first must publish everything, the second only the turn
// report, which is not held back for being unchanged.
TEST(AgentMonitor, PublishesOnceThenOnlyChanges) {
  Rig rig;
  auto a = rig.add("/w", "conv-a");
  mon::ScanResult first;
  auto r = reading("Fix the parser", Activity::Working, 1'700'000'000'000, 1234);
  r.waiting = true;
  r.compacted = true;
  r.freshness = 1;
  first.readings = {r};
  first.peers[a.session_id] = {"abcdef012345", "inst"};
  rig.script = {first, first};

  rig.pass();
  const auto events = rig.sent();
  ASSERT_EQ(events.size(), 2u);
  // The order is part of the check: context comes before activity.
  EXPECT_EQ(events[0]["ev"], "context");
  EXPECT_EQ(events[0]["used_tokens"], 1234);
  EXPECT_EQ(events[0]["window_source"], "model");
  EXPECT_EQ(events[1]["ev"], "activity");
  EXPECT_EQ(events[1]["last_ts"], 1'700'000'000'000);
  EXPECT_EQ(rig.notices(), 0u) << "the first pass has nothing to compare with";
  EXPECT_EQ(a.agent_name(), "Fix the parser");
  EXPECT_TRUE(a.cells->waiting.load());
  // Only a non-zero stamp can be asked for, as the value comes from the clock at the time of the
  // pass.
  EXPECT_GE(a.cells->compacted_at_ms.load(), 1u);
  const auto reports = rig.reports(0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].period, 50ms);
  // The reading's freshness of 1 arrives as the report's flag.
  EXPECT_EQ(reports[0].flag, 1);
  EXPECT_EQ(reports[0].verdict, static_cast<std::uint8_t>(Activity::Working));
  ASSERT_EQ(rig.seen.size(), 1u);
  // The request turns on only the agents that have a session; the one session here is not a Codex
  // one.
  EXPECT_TRUE(rig.seen[0].claude_on);
  EXPECT_FALSE(rig.seen[0].codex_on);

  rig.pass();
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.notices(), 0u);
  EXPECT_EQ(rig.reports(0).size(), 1u) << "the activity is reported on every pass";
}

// The second of three passes reports a new conversation id. It must reach the map, give one
// notice, and be the id that the third pass asks the scan about.
TEST(AgentMonitor, ClearedConversationIsFollowedOnce) {
  Rig rig;
  auto a = rig.add("/w", "old-id");
  mon::ScanResult moved;
  moved.readings = {reading("t", Activity::Waiting)};
  moved.follows = {{a.session_id, ombrel_runner::claude_follow::NewSessionId{"new-id"}}};
  mon::ScanResult still;
  still.readings = {reading("t", Activity::Waiting)};
  rig.script = {still, moved, still};
  rig.pass();
  // Discards the first pass's notices so that the count after the second pass is that pass's own.
  rig.notices();
  rig.pass();
  EXPECT_EQ(rig.at(a.session_id).conversation, "new-id");
  EXPECT_EQ(rig.notices(), 1u);
  rig.pass();
  EXPECT_EQ(rig.notices(), 0u);
  EXPECT_EQ(rig.seen.back().sessions[0].agent_session_id, "new-id");
}

// Both sessions appear in both lists, so the final ids show the order of application: the first
// goes from none to "thread-2" to "ignored-too", the second from "thread-1" to "ignored" to
// "thread-3". All four changes together give one notice.
TEST(AgentMonitor, PinAndMoveGiveOneNotice) {
  Rig rig;
  auto unpinned = rig.add("/w", std::nullopt, true);
  auto pinned = rig.add("/v", "thread-1", true);
  rig.pass();  // nothing scripted: an empty result
  rig.notices();
  mon::ScanResult r;
  r.pins = {{unpinned.session_id, "thread-2"}, {pinned.session_id, "ignored"}};
  r.moves = {{pinned.session_id, "thread-3"}, {unpinned.session_id, "ignored-too"}};
  rig.script = {r};
  rig.next = 0;
  rig.pass();
  // Pins first, then moves: the pinned session took its pin before the
  // move list was applied.
  EXPECT_EQ(rig.at(unpinned.session_id).conversation, "ignored-too");
  EXPECT_EQ(rig.at(pinned.session_id).conversation, "thread-3");
  EXPECT_EQ(rig.notices(), 1u);
  const auto& rq = rig.seen.back();
  EXPECT_TRUE(rq.codex_on);
  EXPECT_FALSE(rq.claude_on);
}

// A good pass, a failing one and the same good one again. The failure must clear the memory of
// what was published, or the third pass would find nothing changed and send no events.
TEST(AgentMonitor, FailedScanForgetsWhatWasSentAndTellsTheList) {
  Rig rig;
  auto a = rig.add("/w", "c");
  mon::ScanResult good;
  good.readings = {reading("n", Activity::Working, 42, 10)};
  good.peers[a.session_id] = {"0123456789ab", ""};
  rig.script = {good};
  rig.pass();
  EXPECT_EQ(rig.sent().size(), 2u);
  rig.pass();  // the scan throws
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.notices(), 2u) << "one for the listing, one for the peers";
  // `next` is 1 after the good pass and the throw left it there, so this entry, at index 1, is
  // what the third pass receives.
  rig.script.push_back(good);
  rig.pass();
  EXPECT_EQ(rig.sent().size(), 2u) << "everything is published again";
}

TEST(AgentMonitor, SessionWithoutFolderAndEndOfAllSessions) {
  Rig rig;
  auto a = rig.add(std::nullopt, std::nullopt);
  // Leftovers from an earlier state, set so that the pass has something to clear.
  a.set_agent_name("stale");
  a.cells->waiting = true;
  a.cells->compacted_at_ms = 9;
  // One default reading for the one session; the four other members stay empty.
  rig.script = {mon::ScanResult{{mon::SessionReading{}}, {}, {}, {}, {}}};
  rig.pass();
  EXPECT_TRUE(rig.reports(0).empty());
  EXPECT_EQ(a.agent_name(), "");
  EXPECT_FALSE(a.cells->waiting.load());
  EXPECT_EQ(a.cells->compacted_at_ms.load(), 0u);

  rig.sessions->map.clear();
  rig.pass();
  // The first read of the notices in this test, so the single one covers both passes: clearing the
  // stale values gave none, and the list becoming empty gave one.
  EXPECT_EQ(rig.notices(), 1u);
  EXPECT_EQ(rig.seen.size(), 1u) << "no scan without sessions";
  rig.pass();
  // The list was already empty on the pass before, so there is no change to tell.
  EXPECT_EQ(rig.notices(), 0u);
}

// Nobody reads the queues during the pass, so a full one stays full. The pass must give up on that
// session's report and still serve the other.
TEST(AgentMonitor, FullQueueIsSkippedAfterOnePeriod) {
  Rig rig;
  auto a = rig.add("/w", "c");
  auto b = rig.add("/w", "d");
  // Fill a's queue.
  test::run_async<bool>([&]() -> boost::asio::awaitable<bool> {
    // Takes up every slot with commands that are not turn reports, so reports(0) later drops them
    // and counts only what the pass managed to add.
    for (std::size_t i = 0; i < session::kCommandSlots; ++i) {
      session::SessionCommand c = session::cmd::Seen{};
      co_await a.commands->send(std::move(c));
    }
    co_return true;
  });
  mon::ScanResult r;
  // Readings match the sessions in the order the request lists them, which follows the map and not
  // the add() calls. Either session may get "x", hence the comparison of sets below.
  r.readings = {reading("x", Activity::Working), reading("y", Activity::Waiting)};
  rig.script = {r};
  rig.pass();
  // The pass went on: both names are set, and the other session got its report.
  std::set<std::string> names{rig.at(a.session_id).agent_name(), rig.at(b.session_id).agent_name()};
  EXPECT_EQ(names, (std::set<std::string>{"x", "y"}));
  std::size_t reported = 0;
  for (std::size_t i = 0; i < 2; ++i) reported += rig.reports(i).size();
  // Two sessions and one blocked queue leave exactly one report, whichever reading went with it.
  EXPECT_EQ(reported, 1u);
}
