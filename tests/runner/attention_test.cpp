// The activity state and unread alert of a session: the two decision tables
// row by row, then the judgement driven with its own clock, agent reports
// written into the handle's cell as the plugin link writes them.
#include <gtest/gtest.h>

#include "runner/session/attention.hpp"
#include "support.hpp"

namespace ombrel_runner::attention {
namespace {

using session::Activity;
using ombrel_connector::wire::State;

constexpr auto W = Activity::Working;
constexpr auto A = Activity::Active;
constexpr auto Wt = Activity::Waiting;
constexpr auto R = Activity::Running;
constexpr auto D = Activity::Dead;
constexpr auto U = Activity::Unknown;
constexpr std::optional<Activity> None = std::nullopt;

// --- step ---------------------------------------------------------------------

struct StepRow {
  const char* name;
  std::optional<Activity> last;
  Activity next;
  Context ctx;
  bool unread;
  Step want;
};

Context ctx_report() { return Context{.report = true}; }

TEST(attention, StepTable) {
  const StepRow rows[] = {
      // Into "waiting": the kind, in order of precedence.
      {"turn ended", W, Wt, {}, false, {1, 0, 0, 0, 0, 0, 0, Kind::TurnEnded}},
      {"bridge turn ended", W, Wt, {.bridge_turn = true}, false, {0, 1, 0, 0, 0, 0, 0, Kind::RemoteEnded}},
      {"interrupted", W, Wt, {.interrupted = true, .bridge_turn = true}, false,
       {0, 0, 0, 0, 0, 0, 0, Kind::UserInterrupt}},
      {"muted", W, Wt, {.muted = true, .interrupted = true}, false, {0, 0, 0, 0, 0, 0, 0, Kind::Muted}},
      {"ending", W, Wt, {.ending = true, .muted = true}, false, {0, 0, 0, 0, 0, 0, 0, Kind::Ending}},
      {"starting without duration", None, Wt, {.starting = true, .ending = true}, false,
       {0, 0, 1, 0, 0, 0, 0, Kind::Starting}},
      {"starting with duration", None, Wt, {.starting = true, .starting_duration = true}, false,
       {0, 0, 0, 0, 0, 0, 0, Kind::Restoring}},
      {"early phase", A, Wt, {.starting_duration = true, .early = true}, false,
       {0, 0, 0, 0, 0, 0, 0, Kind::Restoring}},
      {"duration given, phase over", A, Wt, {.starting_duration = true}, false,
       {1, 0, 0, 0, 0, 0, 0, Kind::TurnEnded}},
      {"waiting again: only the kind", Wt, Wt, {}, false, {0, 0, 0, 0, 0, 0, 0, Kind::TurnEnded}},
      {"waiting again while starting", Wt, Wt, {.starting = true}, false, {0, 0, 0, 0, 0, 0, 0, Kind::Starting}},
      {"unread: no timer", W, Wt, {}, true, {0, 0, 0, 0, 0, 0, 0, Kind::TurnEnded}},
      {"unread bridge: no timer", W, Wt, {.bridge_turn = true}, true, {0, 0, 0, 0, 0, 0, 0, Kind::RemoteEnded}},
      {"unread starting: the check", R, Wt, {.starting = true}, true, {0, 0, 1, 0, 0, 0, 0, Kind::Starting}},
      // Out of "waiting".
      {"to working, no report", Wt, W, {}, false, {0, 0, 0, 1, 1, 0, 1, Kind::Work}},
      {"to working, report", Wt, W, ctx_report(), false, {0, 0, 0, 1, 0, 1, 1, Kind::Work}},
      {"to active, no report", Wt, A, {}, true, {0, 0, 0, 1, 1, 0, 0, Kind::Activity}},
      {"to active, report", Wt, A, ctx_report(), true, {0, 0, 0, 1, 0, 1, 0, Kind::Activity}},
      {"to running, report", Wt, R, ctx_report(), false, {0, 0, 0, 1, 0, 1, 0, Kind::Running}},
      {"to running, no report", Wt, R, {}, false, {0, 0, 0, 1, 1, 0, 0, Kind::Running}},
      {"to dead, report", Wt, D, ctx_report(), false, {0, 0, 0, 1, 1, 0, 0, Kind::Ended}},
      {"to unknown, report", Wt, U, ctx_report(), false, {0, 0, 0, 1, 1, 0, 0, Kind::Unknown}},
      // Between other states.
      {"active to working", A, W, ctx_report(), true, {0, 0, 0, 0, 0, 0, 1, Kind::Work}},
      {"none to active", None, A, {}, false, {0, 0, 0, 0, 0, 0, 0, Kind::Activity}},
      {"working to running", W, R, {}, false, {0, 0, 0, 0, 0, 0, 0, Kind::Running}},
      {"running to unknown", R, U, {}, true, {0, 0, 0, 0, 0, 0, 0, Kind::Unknown}},
  };
  for (const auto& row : rows) EXPECT_EQ(step(row.last, row.next, row.ctx, row.unread), row.want) << row.name;
}

// --- decide -------------------------------------------------------------------

struct DecideRow {
  const char* name;
  Inputs in;
  Decision want;
};

TEST(attention, DecideTable) {
  const auto G0 = Glyph::Working, G1 = Glyph::Idle, G2 = Glyph::Unknown;
  const DecideRow rows[] = {
      // f5 = 0: busy title.
      {"busy title", {.bell_waiting = true, .title = G0, .verdict = 2}, {false, false, 2, W}},
      {"busy title, early output", {true, false, true, false, false, G0, 0}, {false, false, 3, W}},
      // f5 = 1: idle title.
      {"idle title, bell", {.bell_waiting = true, .background = true, .title = G1, .verdict = 0}, {true, false, 0, Wt}},
      {"idle title, background", {.background = true, .title = G1, .verdict = 0}, {false, true, 0, W}},
      {"idle title", {.title = G1, .verdict = 1}, {false, false, 1, Wt}},
      // f5 = 2, judged from output.
      {"output, poll working", {.from_output = true, .active = true, .bell_waiting = true, .title = G2, .verdict = 0},
       {false, false, 0, W}},
      {"output active, bell", {.from_output = true, .active = true, .bell_waiting = true, .title = G2, .verdict = 2},
       {true, false, 2, Wt}},
      {"output active", {.from_output = true, .active = true, .title = G2, .verdict = 2}, {false, false, 2, A}},
      {"output early: poll 3", {.from_output = true, .active = true, .early = true, .title = G2, .verdict = 0},
       {false, false, 3, A}},
      {"output quiet, early: running", {.from_output = true, .early = true, .title = G2, .verdict = 0},
       {false, false, 3, R}},
      {"output quiet: rule X bell", {.from_output = true, .bell_waiting = true, .title = G2, .verdict = 5},
       {true, false, 5, Wt}},
      {"output quiet: rule X background", {.from_output = true, .background = true, .title = G2, .verdict = 2},
       {false, true, 2, W}},
      {"output quiet: rule X background, not waiting", {.from_output = true, .background = true, .title = G2,
                                                        .verdict = 3},
       {false, false, 3, R}},
      {"output quiet: rule X poll", {.from_output = true, .title = G2, .verdict = 2}, {false, false, 2, Wt}},
      // f5 = 2, not judged from output.
      {"no output, poll 0 as idle", {.title = G2, .verdict = 0}, {false, false, 0, Wt}},
      {"no output, poll 0 as idle, bell", {.bell_waiting = true, .title = G2, .verdict = 0}, {true, false, 0, Wt}},
      {"no output, poll 0 as idle, background", {.background = true, .title = G2, .verdict = 0}, {false, true, 0, W}},
      {"no output, early: no poll 3", {.early = true, .title = G2, .verdict = 0}, {false, false, 0, Wt}},
      {"no output: rule X bell", {.active = true, .bell_waiting = true, .title = G2, .verdict = 1}, {true, false, 1, Wt}},
      {"no output: rule X background", {.background = true, .title = G2, .verdict = 2}, {false, true, 2, W}},
      {"no output: rule X dead", {.title = G2, .verdict = 4}, {false, false, 4, D}},
      {"no output: rule X unknown", {.background = true, .title = G2, .verdict = 5}, {false, false, 5, U}},
  };
  for (const auto& row : rows) EXPECT_EQ(decide(row.in), row.want) << row.name;
}

TEST(attention, TitleGlyphs) {
  const std::pair<std::string, Glyph> rows[] = {
      {"\u2733 Claude Code", Glyph::Idle},   {"\u273D", Glyph::Idle},      {"\u273E x", Glyph::Unknown},
      {" \t\u2800 working", Glyph::Working}, {"\u28FF", Glyph::Working},  {"\u25D0", Glyph::Working},
      {"\u25D4", Glyph::Unknown},            {"\u3000\u2802 x", Glyph::Working},  // ideographic space
      {"", Glyph::Unknown},                  {"   ", Glyph::Unknown},      {"claude \u2733", Glyph::Unknown},
  };
  for (const auto& [title, want] : rows) EXPECT_EQ(glyph_of(title), want) << title;
}

// --- the judgement --------------------------------------------------------------

// Views, signal channel and activity cell as lists; a clock moved by hand.
class FakeOutlet final : public Outlet {
 public:
  void publish_event(const std::string& text) override { events.push_back(text); }
  void signal() override { ++signals; }
  void set_activity(Activity a) override { activity_ = a; }
  Activity activity() const override { return activity_; }
  Instant now() const override { return mono; }
  std::uint64_t epoch_ms() const override { return epoch; }

  void advance(std::chrono::milliseconds d) {
    mono += d;
    epoch += static_cast<std::uint64_t>(d.count());
  }
  // Events whose text holds `needle`.
  std::vector<std::string> with(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.find(needle) != std::string::npos) out.push_back(e);
    return out;
  }

  Instant mono = Clock::now();
  std::uint64_t epoch = 1'000'000;
  std::vector<std::string> events;
  int signals = 0;
  Activity activity_ = Activity::Running;
};

struct Rig {
  explicit Rig(Setup setup = {}) : handle(make_handle()), judge(out, handle.cells, handle.session_id, setup) {}

  static session::SessionHandle make_handle() {
    auto bell = std::make_shared<Doorbell>(test::io().get_executor());
    return session::new_handle(session::SessionId::v4(), bell, Activity::Running).first;
  }
  // Lets time pass, running the timers that fall due, in deadline order.
  void pass(std::chrono::milliseconds d) {
    const auto until = out.mono + d;
    while (true) {
      std::optional<Instant> next;
      for (auto t : {judge.starting_deadline(), judge.turn_deadline(), judge.recheck_deadline()})
        if (t && (!next || *t < *next)) next = t;
      if (!next || *next > until) break;
      out.advance(std::chrono::duration_cast<std::chrono::milliseconds>(*next - out.mono));
      if (judge.recheck_deadline() == next)
        judge.recheck_fired();
      else if (judge.turn_deadline() == next)
        judge.turn_timer_fired();
      else
        judge.end_starting();
    }
    out.advance(std::chrono::duration_cast<std::chrono::milliseconds>(until - out.mono));
  }
  void report(std::optional<std::int64_t> turn_at, std::string turn_by, std::string phase = "idle",
              std::optional<std::int64_t> compaction_at = std::nullopt, std::uint32_t agents = 0) {
    State st;
    st.at = static_cast<std::int64_t>(out.epoch);
    st.phase = std::move(phase);
    st.turn_at = turn_at;
    st.turn_by_text = std::move(turn_by);
    st.compaction_at = compaction_at;
    if (agents) st.agents = agents;
    handle.set_agent_report(st);
  }
  std::string status() const { return activity_name(out.activity()).data(); }

  FakeOutlet out;
  session::SessionHandle handle;
  Judgement judge;
};

Setup plain(bool from_output = false) {
  Setup s;
  s.from_output = from_output;
  return s;
}

TEST(attention, BellOnAWorkingAgentAlertsTwoSecondsLater) {
  Rig rig(plain());
  rig.judge.title("\u2802 Working");
  EXPECT_EQ(rig.out.activity(), W);
  const auto waiting_at = rig.out.epoch;
  rig.judge.bell();
  EXPECT_EQ(rig.out.activity(), Wt);
  ASSERT_TRUE(rig.judge.turn_deadline());
  rig.pass(std::chrono::milliseconds(1999));
  EXPECT_FALSE(rig.judge.unread());
  rig.pass(std::chrono::milliseconds(1));
  EXPECT_TRUE(rig.judge.unread());
  EXPECT_EQ(rig.judge.unread_since(), waiting_at);
  EXPECT_EQ(rig.handle.cells->alert_since.load(), waiting_at);
  EXPECT_EQ(rig.out.with("\"unread\":true").size(), 1u);
  const int signals = rig.out.signals;
  rig.judge.seen();
  EXPECT_FALSE(rig.judge.unread());
  EXPECT_EQ(rig.handle.cells->alert_since.load(), 0u);
  EXPECT_EQ(rig.out.with("\"unread\":false").size(), 1u);
  EXPECT_EQ(rig.out.signals, signals + 1);
}

TEST(attention, TitlesDecideWhateverTheMonitorSays) {
  Rig rig(plain());
  rig.judge.title("\u280b Thinking");
  rig.judge.turn_report(std::chrono::seconds(2), 0, 2);
  EXPECT_EQ(rig.out.activity(), W);
  rig.judge.title("\u2733 Claude");
  rig.judge.turn_report(std::chrono::seconds(2), 0, 0);
  EXPECT_EQ(rig.out.activity(), Wt);
  // Background helpers hold an idle agent "working", unless a bell waits.
  rig.report(std::nullopt, "", "idle", std::nullopt, 2);
  rig.judge.turn_report(std::chrono::seconds(2), 0, 2);
  EXPECT_EQ(rig.out.activity(), W);
  rig.judge.bell();
  EXPECT_EQ(rig.out.activity(), Wt);
  rig.judge.turn_report(std::chrono::seconds(2), 0, 2);
  EXPECT_EQ(rig.out.activity(), Wt);
}

TEST(attention, BridgeTurnAlertsAfterTwoMinutesWithTheTimeItFires) {
  Rig rig(plain());
  rig.judge.title("\u2802 Working");
  rig.report(static_cast<std::int64_t>(rig.out.epoch), "bridge", "working");
  rig.judge.title("\u2733 Claude");
  EXPECT_EQ(rig.out.activity(), Wt);
  rig.pass(std::chrono::seconds(119));
  EXPECT_FALSE(rig.judge.unread());
  const auto fires_at = rig.out.epoch + 1000;
  rig.pass(std::chrono::seconds(1));
  EXPECT_TRUE(rig.judge.unread());
  EXPECT_EQ(rig.judge.unread_since(), fires_at);
}

TEST(attention, OutputRightAfterWaitingClearsTheAlertUnlessAnotherBeganTheTurn) {
  struct Case {
    const char* name;
    std::string turn_by;
    bool compaction;
    bool stays_unread;
  };
  const Case cases[] = {
      {"the user", "person", false, false}, {"a peer", "peer", false, true}, {"the bus", "bus", false, true},
      {"a plugin", "plugin", false, true},  {"a task", "task", false, true}, {"a compaction", "person", true, true},
  };
  for (const auto& c : cases) {
    Rig rig(plain(true));
    rig.judge.title("\u2802");
    rig.judge.title("\u2733");
    rig.pass(std::chrono::seconds(2));
    ASSERT_TRUE(rig.judge.unread()) << c.name;
    rig.judge.title("");  // no glyph: the output judges again
    // The agent starts another turn, and its output makes it active.
    const auto now = static_cast<std::int64_t>(rig.out.epoch);
    if (c.compaction)
      rig.report(now - 10, c.turn_by, "idle", now + 100);
    else
      rig.report(now + 100, c.turn_by, "working");
    rig.judge.output();
    EXPECT_EQ(rig.out.activity(), A) << c.name;
    ASSERT_TRUE(rig.judge.recheck_deadline()) << c.name;
    rig.pass(std::chrono::seconds(1));
    EXPECT_EQ(rig.judge.unread(), c.stays_unread) << c.name;
  }
}

TEST(attention, DeliveryAfterTheWaitingBeganStopsTheAlert) {
  struct Case {
    const char* name;
    bool hold;
    bool stays_quiet;  // no alert
  };
  for (const Case& c : {Case{"delivery", false, true}, Case{"delivery, monitor holds", true, false}}) {
    Rig rig(plain());
    rig.judge.title("\u2802");
    rig.judge.title("\u2733");
    rig.handle.cells->last_bus_delivery.store(rig.out.epoch + 500);
    rig.handle.cells->monitor_hold.store(c.hold);
    rig.pass(std::chrono::seconds(3));
    EXPECT_EQ(rig.judge.unread(), !c.stays_quiet) << c.name;
  }
}

TEST(attention, TurnEndWhileEndingWaitsForCancelEnd) {
  Rig rig(plain());
  rig.judge.title("\u2802");
  rig.judge.title("\u2733");
  const auto since = rig.out.epoch;
  rig.judge.ending_begun();
  // The pending turn end is what the session list reports meanwhile.
  EXPECT_EQ(rig.handle.kept_alert(), (session::KeptAlert{since, false}));
  rig.pass(std::chrono::seconds(3));
  EXPECT_FALSE(rig.judge.unread());
  rig.judge.end_cancelled();
  EXPECT_TRUE(rig.judge.unread());
  EXPECT_EQ(rig.judge.unread_since(), since);
  EXPECT_EQ(rig.handle.kept_alert(), (session::KeptAlert{since, false}));
}

TEST(attention, EscapeThenStopIsAnInterruptWithoutAlert) {
  Rig rig(plain());
  rig.judge.title("\u2802");
  rig.judge.turn_report(std::chrono::seconds(2), 0, 0);
  rig.judge.input(true, true);  // Escape alone
  rig.pass(std::chrono::seconds(4));
  rig.judge.title("");  // no glyph: the monitor decides
  rig.judge.turn_report(std::chrono::seconds(2), 0, 2);
  EXPECT_EQ(rig.out.activity(), Wt);
  EXPECT_FALSE(rig.judge.turn_deadline());
  rig.pass(std::chrono::seconds(5));
  EXPECT_FALSE(rig.judge.unread());
  // A bell afterwards says the agent did finish: the turn end is raised.
  rig.judge.bell();
  rig.pass(std::chrono::seconds(2));
  EXPECT_TRUE(rig.judge.unread());
}

TEST(attention, InterruptWindowIsThePeriodPlusThreeSecondsAtMostFifteen) {
  struct Case {
    std::chrono::seconds period;
    std::chrono::milliseconds after;
    bool interrupted;
  };
  const Case cases[] = {
      {std::chrono::seconds(2), std::chrono::milliseconds(4900), true},
      {std::chrono::seconds(2), std::chrono::milliseconds(5000), false},
      {std::chrono::seconds(20), std::chrono::milliseconds(14900), true},
      {std::chrono::seconds(20), std::chrono::milliseconds(15000), false},
  };
  for (const auto& c : cases) {
    Rig rig(plain());
    rig.judge.title("\u2802");
    rig.judge.turn_report(c.period, 0, 0);
    EXPECT_EQ(rig.out.activity(), W);
    rig.judge.input(true, true);
    rig.out.advance(c.after);
    rig.judge.title("");  // the busy glyph goes: "waiting"
    EXPECT_EQ(rig.out.activity(), Wt);
    EXPECT_EQ(rig.judge.turn_deadline().has_value(), !c.interrupted) << c.period.count() << " " << c.after.count();
  }
}

TEST(attention, MutingAnUnreadSessionClearsAndPublishes) {
  Rig rig(plain());
  rig.judge.bell();
  rig.pass(std::chrono::seconds(2));
  ASSERT_TRUE(rig.judge.unread());
  const int signals = rig.out.signals;
  rig.judge.mute(true);
  EXPECT_FALSE(rig.judge.unread());
  EXPECT_TRUE(rig.handle.cells->muted.load());
  EXPECT_EQ(rig.out.with("\"ev\":\"mute\"").size(), 1u);
  EXPECT_EQ(rig.out.with("\"unread\":false").size(), 1u);
  EXPECT_EQ(rig.out.signals, signals + 1);
  // The same value again changes nothing.
  rig.judge.mute(true);
  EXPECT_EQ(rig.out.with("\"ev\":\"mute\"").size(), 1u);
  EXPECT_EQ(rig.out.signals, signals + 1);
  // A muted session's turn ends raise nothing.
  rig.judge.title("\u2802");
  rig.judge.title("\u2733");
  rig.pass(std::chrono::seconds(3));
  EXPECT_FALSE(rig.judge.unread());
}

TEST(attention, SeenWithoutAlertPublishesNothing) {
  Rig rig(plain());
  {
    std::lock_guard lock(rig.handle.cells->kept_alert_mutex);
    rig.handle.cells->kept_alert = {5, true};
  }
  rig.judge.seen();
  EXPECT_TRUE(rig.out.events.empty());
  EXPECT_EQ(rig.out.signals, 0);
  EXPECT_EQ(rig.handle.kept_alert(), session::KeptAlert{});
}

TEST(attention, StartingSessionWaitsThenAlertsWhenThePhaseEnds) {
  attention::Setup s = plain(true);
  s.starting = true;
  Rig rig(s);
  // Output while starting does not count; the idle title during the phase
  // makes it "waiting" and ends the phase, which arms the turn timer.
  rig.judge.output();
  EXPECT_TRUE(rig.out.events.empty());
  rig.judge.title("\u2733 Claude");
  EXPECT_FALSE(rig.judge.starting());
  EXPECT_FALSE(rig.handle.cells->starting.load());
  // The step's status still says starting; the phase's end says it no more.
  ASSERT_EQ(rig.out.with("\"ev\":\"status\"").size(), 2u);
  EXPECT_NE(rig.out.with("\"ev\":\"status\"")[0].find("\"starting\":true"), std::string::npos);
  EXPECT_EQ(rig.out.with("\"ev\":\"status\"")[1].find("\"starting\""), std::string::npos);
  rig.pass(std::chrono::seconds(2));
  EXPECT_TRUE(rig.judge.unread());
}

TEST(attention, StartingPhaseEndsAtItsDeadline) {
  attention::Setup s = plain(true);
  s.starting = true;
  Rig rig(s);
  rig.pass(std::chrono::seconds(59));
  EXPECT_TRUE(rig.judge.starting());
  rig.pass(std::chrono::seconds(1));
  EXPECT_FALSE(rig.judge.starting());
  EXPECT_EQ(rig.out.signals, 1);
}

TEST(attention, PeerTurnAlertIsQuietUntilTheMonitorHolds) {
  Rig rig(plain());
  rig.judge.title("\u2802");
  rig.report(static_cast<std::int64_t>(rig.out.epoch), "peer", "working");
  rig.judge.title("\u2733");
  rig.pass(std::chrono::seconds(2));
  ASSERT_TRUE(rig.judge.unread());
  EXPECT_TRUE(rig.judge.quiet());
  EXPECT_TRUE(rig.handle.kept_alert().quiet);
  rig.handle.cells->monitor_hold.store(true);
  rig.judge.turn_report(std::chrono::seconds(2), 0, 2);
  EXPECT_FALSE(rig.judge.quiet());
  EXPECT_FALSE(rig.handle.cells->alert_quiet.load());
  const auto unread = rig.out.with("\"ev\":\"unread\"");
  ASSERT_EQ(unread.size(), 2u);
  EXPECT_NE(unread[0].find("\"quiet\":true"), std::string::npos);
  EXPECT_EQ(unread[1].find("\"quiet\""), std::string::npos);
}

TEST(attention, StopRecordsAPendingTurnEnd) {
  Rig rig(plain());
  rig.judge.title("\u2802");
  rig.judge.title("\u2733");
  rig.judge.stopped();
  EXPECT_EQ(rig.handle.kept_alert().since, rig.out.epoch);
  // At the exit the pending turn end goes with the timers.
  rig.judge.exit_begins();
  rig.judge.exit_ends();
  EXPECT_FALSE(rig.judge.turn_deadline());
  EXPECT_EQ(rig.out.activity(), D);
  EXPECT_TRUE(rig.handle.cells->ended.load());
  EXPECT_FALSE(rig.handle.waited());
}

TEST(attention, ExitOfAStoppedUnreadSessionKeepsItsAlert) {
  Rig rig(plain());
  rig.judge.bell();
  rig.pass(std::chrono::seconds(2));
  const auto since = rig.judge.unread_since();
  rig.judge.stopped();
  rig.judge.exit_begins();
  EXPECT_FALSE(rig.judge.unread());
  EXPECT_EQ(rig.handle.kept_alert(), (session::KeptAlert{since, false}));
  // Turn reports after the exit change nothing.
  rig.judge.exit_ends();
  rig.judge.turn_report(std::chrono::seconds(2), 0, 0);
  EXPECT_EQ(rig.out.activity(), D);
}

TEST(attention, CarriedAlertComesBackUnreadAndWaiting) {
  attention::Setup s = plain();
  s.starting = true;
  s.starting_period = std::chrono::seconds(30);
  s.alert_since = 777;
  s.alert_quiet = true;
  Rig rig(s);
  EXPECT_TRUE(rig.judge.unread());
  EXPECT_EQ(rig.judge.unread_since(), 777u);
  EXPECT_TRUE(rig.judge.quiet());
  EXPECT_EQ(rig.judge.last(), Wt);
  EXPECT_TRUE(rig.judge.bell_waiting());
}

}  // namespace
}  // namespace ombrel_runner::attention
