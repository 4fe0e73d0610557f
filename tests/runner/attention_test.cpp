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
using enum session::Activity;

// --- step ---------------------------------------------------------------------

struct StepRow {
  // Printed when the row fails, since all rows share one check.
  const char* name = "";
  std::optional<Activity> from = std::nullopt;  // none: no state decided yet
  Activity to = Working;
  Context ctx = {};
  bool unread = false;
  // Compared as a whole. A row names just the fields that differ from the defaults, so a flag set
  // by `step` without being named in the row fails it too.
  Step want = {};
};

// Rows for a move into waiting, out of waiting and between other states. A row without `from`
// starts with no state decided.
TEST(Attention, StepTable) {
  // With an agent report at hand, leaving waiting for working, active or running asks for a
  // recheck of the alert instead of clearing it. Going to dead or unknown clears it with or
  // without a report.
  constexpr Context kReport{.report = true};
  // The precedence rows set a flag together with the next weaker one, which shows who wins:
  // starting over ending, ending over muted, muted over interrupted, interrupted over a bridge
  // turn. An alert that is already unread keeps the turn timer from being armed, but not the
  // arming after the starting phase. The early flag counts together with a starting duration: with
  // both the kind is Restoring, with the duration alone it is an ordinary turn end.
  const StepRow rows[] = {
      // Into "waiting": the kind, in order of precedence.
      {.name = "turn ended", .from = Working, .to = Waiting, .want = {.kind = Kind::TurnEnded, .arm = Arm::ordinary}},
      {.name = "bridge turn ended",
       .from = Working,
       .to = Waiting,
       .ctx = {.bridge_turn = true},
       .want = {.kind = Kind::RemoteEnded, .arm = Arm::bridge_turn}},
      {.name = "interrupted",
       .from = Working,
       .to = Waiting,
       .ctx = {.interrupted = true, .bridge_turn = true},
       .want = {.kind = Kind::UserInterrupt}},
      {.name = "muted",
       .from = Working,
       .to = Waiting,
       .ctx = {.muted = true, .interrupted = true},
       .want = {.kind = Kind::Muted}},
      {.name = "ending",
       .from = Working,
       .to = Waiting,
       .ctx = {.ending = true, .muted = true},
       .want = {.kind = Kind::Ending}},
      {.name = "starting without duration",
       .to = Waiting,
       .ctx = {.starting = true, .ending = true},
       .want = {.kind = Kind::Starting, .arm_after_starting = true}},
      {.name = "starting with duration",
       .to = Waiting,
       .ctx = {.starting = true, .starting_duration = true},
       .want = {.kind = Kind::Restoring}},
      {.name = "early phase",
       .from = Active,
       .to = Waiting,
       .ctx = {.starting_duration = true, .early = true},
       .want = {.kind = Kind::Restoring}},
      {.name = "duration given, phase over",
       .from = Active,
       .to = Waiting,
       .ctx = {.starting_duration = true},
       .want = {.kind = Kind::TurnEnded, .arm = Arm::ordinary}},
      {.name = "waiting again: only the kind", .from = Waiting, .to = Waiting, .want = {.kind = Kind::TurnEnded}},
      {.name = "waiting again while starting",
       .from = Waiting,
       .to = Waiting,
       .ctx = {.starting = true},
       .want = {.kind = Kind::Starting}},
      {.name = "unread: no timer", .from = Working, .to = Waiting, .unread = true, .want = {.kind = Kind::TurnEnded}},
      {.name = "unread bridge: no timer",
       .from = Working,
       .to = Waiting,
       .ctx = {.bridge_turn = true},
       .unread = true,
       .want = {.kind = Kind::RemoteEnded}},
      {.name = "unread starting: armed after starting all the same",
       .from = Running,
       .to = Waiting,
       .ctx = {.starting = true},
       .unread = true,
       .want = {.kind = Kind::Starting, .arm_after_starting = true}},
      // Out of "waiting".
      {.name = "to working, no report",
       .from = Waiting,
       .to = Working,
       .want = {.kind = Kind::Work, .leaves_waiting = true, .alert = OnAlert::clear, .ends_early_phase = true}},
      {.name = "to working, report",
       .from = Waiting,
       .to = Working,
       .ctx = kReport,
       .want = {.kind = Kind::Work, .leaves_waiting = true, .alert = OnAlert::recheck, .ends_early_phase = true}},
      {.name = "to active, no report",
       .from = Waiting,
       .to = Active,
       .unread = true,
       .want = {.kind = Kind::Activity, .leaves_waiting = true, .alert = OnAlert::clear}},
      {.name = "to active, report",
       .from = Waiting,
       .to = Active,
       .ctx = kReport,
       .unread = true,
       .want = {.kind = Kind::Activity, .leaves_waiting = true, .alert = OnAlert::recheck}},
      {.name = "to running, report",
       .from = Waiting,
       .to = Running,
       .ctx = kReport,
       .want = {.kind = Kind::Running, .leaves_waiting = true, .alert = OnAlert::recheck}},
      {.name = "to running, no report",
       .from = Waiting,
       .to = Running,
       .want = {.kind = Kind::Running, .leaves_waiting = true, .alert = OnAlert::clear}},
      {.name = "to dead, report",
       .from = Waiting,
       .to = Dead,
       .ctx = kReport,
       .want = {.kind = Kind::Ended, .leaves_waiting = true, .alert = OnAlert::clear}},
      {.name = "to unknown, report",
       .from = Waiting,
       .to = Unknown,
       .ctx = kReport,
       .want = {.kind = Kind::Unknown, .leaves_waiting = true, .alert = OnAlert::clear}},
      // Between other states.
      {.name = "active to working",
       .from = Active,
       .to = Working,
       .ctx = kReport,
       .unread = true,
       .want = {.kind = Kind::Work, .ends_early_phase = true}},
      {.name = "none to active", .to = Active, .want = {.kind = Kind::Activity}},
      {.name = "working to running", .from = Working, .to = Running, .want = {.kind = Kind::Running}},
      {.name = "running to unknown", .from = Running, .to = Unknown, .unread = true, .want = {.kind = Kind::Unknown}},
  };
  for (const auto& row : rows) EXPECT_EQ(step(row.from, row.to, row.ctx, row.unread), row.want) << row.name;
}

// --- decide -------------------------------------------------------------------

struct DecideRow {
  const char* name = "";
  // Fields not named keep their defaults, so a row shows just the inputs that matter to it.
  Inputs in = {};
  // `monitor` is the verdict after any rewriting, `held` says that background work turned waiting
  // into working, and `bell_waiting` whether the bell still stands afterwards.
  Decision want = {};
};

// The title's glyph is asked first. Without one, the result depends on whether the session is
// judged from its output, and then on the bell, background work and the monitor.
TEST(Attention, DecideTable) {
  // Two rewritings of the monitor are easy to mix up. Judged from output in the early phase, its
  // Working becomes Running, and that is also what the decision reports back. Not judged from
  // output, its Working is read as idle, while the reported verdict stays Working. A bell beats
  // background work, as the row with an idle title and both set shows. A decision of Working drops
  // the bell: the first row goes in with one and comes out without.
  const DecideRow rows[] = {
      // A busy title.
      {.name = "busy title",
       .in = {.bell_waiting = true, .title = Glyph::Working, .monitor = Waiting},
       .want = {.decided = Working, .monitor = Waiting}},
      {.name = "busy title, early output: the monitor's working taken as running",
       .in = {.from_output = true, .early = true, .title = Glyph::Working, .monitor = Working},
       .want = {.decided = Working, .monitor = Running}},
      // An idle title.
      {.name = "idle title, bell",
       .in = {.bell_waiting = true, .background = true, .title = Glyph::Idle, .monitor = Working},
       .want = {.decided = Waiting, .monitor = Working, .bell_waiting = true}},
      {.name = "idle title, background",
       .in = {.background = true, .title = Glyph::Idle, .monitor = Working},
       .want = {.decided = Working, .monitor = Working, .held = true}},
      {.name = "idle title",
       .in = {.title = Glyph::Idle, .monitor = Active},
       .want = {.decided = Waiting, .monitor = Active}},
      // No glyph, judged from output.
      {.name = "output, monitor working",
       .in = {.from_output = true, .active = true, .bell_waiting = true, .title = Glyph::Unknown, .monitor = Working},
       .want = {.decided = Working, .monitor = Working}},
      {.name = "output active, bell",
       .in = {.from_output = true, .active = true, .bell_waiting = true, .title = Glyph::Unknown, .monitor = Waiting},
       .want = {.decided = Waiting, .monitor = Waiting, .bell_waiting = true}},
      {.name = "output active",
       .in = {.from_output = true, .active = true, .title = Glyph::Unknown, .monitor = Waiting},
       .want = {.decided = Active, .monitor = Waiting}},
      {.name = "output early: the monitor's working taken as running",
       .in = {.from_output = true, .active = true, .early = true, .title = Glyph::Unknown, .monitor = Working},
       .want = {.decided = Active, .monitor = Running}},
      {.name = "output quiet, early: running",
       .in = {.from_output = true, .early = true, .title = Glyph::Unknown, .monitor = Working},
       .want = {.decided = Running, .monitor = Running}},
      {.name = "output quiet: a bell overrides the monitor",
       .in = {.from_output = true, .bell_waiting = true, .title = Glyph::Unknown, .monitor = Unknown},
       .want = {.decided = Waiting, .monitor = Unknown, .bell_waiting = true}},
      {.name = "output quiet: background work holds a waiting verdict",
       .in = {.from_output = true, .background = true, .title = Glyph::Unknown, .monitor = Waiting},
       .want = {.decided = Working, .monitor = Waiting, .held = true}},
      {.name = "output quiet: background work leaves other verdicts",
       .in = {.from_output = true, .background = true, .title = Glyph::Unknown, .monitor = Running},
       .want = {.decided = Running, .monitor = Running}},
      {.name = "output quiet: the monitor's verdict",
       .in = {.from_output = true, .title = Glyph::Unknown, .monitor = Waiting},
       .want = {.decided = Waiting, .monitor = Waiting}},
      // No glyph, not judged from output.
      {.name = "no output, monitor working read as idle",
       .in = {.title = Glyph::Unknown, .monitor = Working},
       .want = {.decided = Waiting, .monitor = Working}},
      {.name = "no output, monitor working read as idle, bell",
       .in = {.bell_waiting = true, .title = Glyph::Unknown, .monitor = Working},
       .want = {.decided = Waiting, .monitor = Working, .bell_waiting = true}},
      {.name = "no output, monitor working read as idle, background",
       .in = {.background = true, .title = Glyph::Unknown, .monitor = Working},
       .want = {.decided = Working, .monitor = Working, .held = true}},
      {.name = "no output, early: working not taken as running",
       .in = {.early = true, .title = Glyph::Unknown, .monitor = Working},
       .want = {.decided = Waiting, .monitor = Working}},
      {.name = "no output: a bell overrides the monitor",
       .in = {.active = true, .bell_waiting = true, .title = Glyph::Unknown, .monitor = Active},
       .want = {.decided = Waiting, .monitor = Active, .bell_waiting = true}},
      {.name = "no output: background work holds a waiting verdict",
       .in = {.background = true, .title = Glyph::Unknown, .monitor = Waiting},
       .want = {.decided = Working, .monitor = Waiting, .held = true}},
      {.name = "no output: the monitor's dead",
       .in = {.title = Glyph::Unknown, .monitor = Dead},
       .want = {.decided = Dead, .monitor = Dead}},
      {.name = "no output: the monitor's unknown, background work or not",
       .in = {.background = true, .title = Glyph::Unknown, .monitor = Unknown},
       .want = {.decided = Unknown, .monitor = Unknown}},
  };
  for (const auto& row : rows) EXPECT_EQ(decide(row.in), row.want) << row.name;
}

// The glyph has to be the first character after leading white space, which includes the
// ideographic space. A glyph later in the title does not count, so a name followed by the idle
// glyph is Unknown.
TEST(Attention, TitleGlyphs) {
  // Several rows sit on the edge of a range: U+273D is still idle and U+273E is not, and both
  // U+2800 and U+28FF count as working.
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
  // Stores the state and does nothing more, so each event and signal a test counts was sent by the
  // judgement itself.
  void set_activity(Activity a) override { activity_ = a; }
  Activity activity() const override { return activity_; }
  // Two clocks: this one is for deadlines, while `epoch_ms` gives the milliseconds that go into
  // alerts and reports.
  Instant now() const override { return mono; }
  std::uint64_t epoch_ms() const override { return epoch; }

  // Moves both clocks by the same amount, so a deadline and the time stamped on an alert stay in
  // step. It runs no timers; `Rig::pass` does that.
  void advance(std::chrono::milliseconds d) {
    mono += d;
    epoch += static_cast<std::uint64_t>(d.count());
  }
  // Events whose text holds `needle`.
  std::vector<std::string> with(std::string_view needle) const {
    // Keeps the order in which the events were sent, which the tests that compare the first with
    // the second rely on.
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.find(needle) != std::string::npos) out.push_back(e);
    return out;
  }

  Instant mono = Clock::now();
  // Any start well above zero will do: the alert cell holds 0 when there is no alert, so a real
  // time must not be 0.
  std::uint64_t epoch = 1'000'000;
  std::vector<std::string> events;
  int signals = 0;
  // The same state that `make_handle` gives the new session.
  Activity activity_ = Activity::Running;
};

// Joins a judgement to the fake outlet and a real session handle, and stands in for the task that
// would run its timers.
struct Rig {
  explicit Rig(Setup setup = {}) : handle(make_handle()), judge(out, handle.cells, handle.session_id, setup) {}

  // Static because it runs while the members are still being built.
  static session::SessionHandle make_handle() {
    auto bell = std::make_shared<Doorbell>(test::io().get_executor());
    return session::new_handle(session::SessionId::v4(), bell, Activity::Running).first;
  }
  // Lets time pass, running the timers that fall due, in deadline order.
  void pass(std::chrono::milliseconds d) {
    // Fixed before the loop, since `out.mono` moves as timers run.
    const auto until = out.mono + d;
    while (true) {
      // Worked out afresh in each round, because a timer that fires may arm, move or drop another
      // one.
      std::optional<Instant> next;
      for (auto t : {judge.starting_deadline(), judge.turn_deadline(), judge.recheck_deadline()})
        if (t && (!next || *t < *next)) next = t;
      // A deadline exactly at the end still runs: after 1999 ms a timer of two seconds is pending,
      // and one more millisecond fires it.
      if (!next || *next > until) break;
      out.advance(std::chrono::duration_cast<std::chrono::milliseconds>(*next - out.mono));
      // When deadlines are equal the recheck goes first, then the turn timer, then the end of the
      // starting phase. What is called has to drop or move its deadline, or the loop would not
      // end.
      if (judge.recheck_deadline() == next)
        judge.recheck_fired();
      else if (judge.turn_deadline() == next)
        judge.turn_timer_fired();
      else
        judge.end_starting();
    }
    // Spends what is left of the time after the last timer.
    out.advance(std::chrono::duration_cast<std::chrono::milliseconds>(until - out.mono));
  }
  // Writes the report into the handle's cell without telling the judgement. Its effect shows at
  // the next step, so the tests follow it with a title, a monitor verdict or output.
  void report(std::optional<std::int64_t> turn_at, std::string turn_by, std::string phase = "idle",
              std::optional<std::int64_t> compaction_at = std::nullopt, std::uint32_t agents = 0) {
    State st;
    // Stamped with the fake clock, so it compares with the turn and compaction times the tests
    // give.
    st.at = static_cast<std::int64_t>(out.epoch);
    st.phase = std::move(phase);
    st.turn_at = turn_at;
    st.turn_by_text = std::move(turn_by);
    st.compaction_at = compaction_at;
    // Zero leaves the field unset instead of reporting no helpers.
    if (agents) st.agents = agents;
    handle.set_agent_report(st);
  }
  // A turn report with no flag from a monitor polling every `period`.
  void monitor_says(Activity verdict, std::chrono::nanoseconds period = std::chrono::seconds(2)) {
    // The period is more than decoration: the window in which Escape counts as an interrupt is
    // worked out from it.
    judge.turn_report(period, 0, static_cast<std::uint8_t>(verdict));
  }
  std::string status() const { return activity_name(out.activity()).data(); }

  // The judgement is built from the outlet and the handle, so it has to be declared after both.
  FakeOutlet out;
  session::SessionHandle handle;
  Judgement judge;
};

// With `from_output` off, output does not make the session active and a missing glyph leaves the
// monitor to decide, its Working being read as idle.
Setup plain(bool from_output = false) {
  Setup s;
  s.from_output = from_output;
  return s;
}

// Follows an alert through its whole life: the bell, the two seconds of waiting, the raising, and
// the user's look that clears it.
TEST(Attention, BellOnAWorkingAgentAlertsTwoSecondsLater) {
  Rig rig(plain());
  rig.judge.title("\u2802 Working");
  EXPECT_EQ(rig.out.activity(), Working);
  // The clock does not move between here and the bell, so this is the moment the waiting begins.
  const auto waiting_at = rig.out.epoch;
  rig.judge.bell();
  EXPECT_EQ(rig.out.activity(), Waiting);
  ASSERT_TRUE(rig.judge.turn_deadline());
  // One millisecond short of the two seconds, so the check just below also fails for a timer that
  // fires early.
  rig.pass(std::chrono::milliseconds(1999));
  EXPECT_FALSE(rig.judge.unread());
  rig.pass(std::chrono::milliseconds(1));
  EXPECT_TRUE(rig.judge.unread());
  // An ordinary alert carries the time the waiting began, not the time the timer fired two seconds
  // later.
  EXPECT_EQ(rig.judge.unread_since(), waiting_at);
  EXPECT_EQ(rig.handle.cells->alert_since.load(), waiting_at);
  EXPECT_EQ(rig.out.with("\"unread\":true").size(), 1u);
  // Counted from here, because the steps before have sent signals of their own.
  const int signals = rig.out.signals;
  rig.judge.seen();
  EXPECT_FALSE(rig.judge.unread());
  EXPECT_EQ(rig.handle.cells->alert_since.load(), 0u);
  EXPECT_EQ(rig.out.with("\"unread\":false").size(), 1u);
  EXPECT_EQ(rig.out.signals, signals + 1);
}

// A glyph in the title outranks the monitor both ways: a busy one against Waiting and an idle one
// against Working.
TEST(Attention, TitlesDecideWhateverTheMonitorSays) {
  Rig rig(plain());
  rig.judge.title("\u280b Thinking");
  rig.monitor_says(Waiting);
  EXPECT_EQ(rig.out.activity(), Working);
  rig.judge.title("\u2733 Claude");
  rig.monitor_says(Working);
  EXPECT_EQ(rig.out.activity(), Waiting);
  // Background helpers hold an idle agent "working", unless a bell waits.
  rig.report(std::nullopt, "", "idle", std::nullopt, 2);
  // The helpers in the report are seen when this verdict makes the judgement decide again.
  rig.monitor_says(Waiting);
  EXPECT_EQ(rig.out.activity(), Working);
  rig.judge.bell();
  EXPECT_EQ(rig.out.activity(), Waiting);
  // The bell still stands after another verdict, so the helpers do not pull the session back to
  // working.
  rig.monitor_says(Waiting);
  EXPECT_EQ(rig.out.activity(), Waiting);
}

// The session list reads the activity cell when a notice comes; the
// monitor's notice can be read before the task took its report, so every
// change of the cell is told by the task itself, and only a change.
TEST(Attention, EveryChangeOfTheStateTellsTheSessionList) {
  Rig rig(plain());
  // Runs one step and returns how many signals it sent, so each check is independent of those
  // before it.
  const auto told = [&](auto step) {
    const int before = rig.out.signals;
    step();
    return rig.out.signals - before;
  };
  EXPECT_EQ(told([&] { rig.monitor_says(Waiting); }), 1);
  EXPECT_EQ(told([&] { rig.monitor_says(Waiting); }), 0);
  EXPECT_EQ(told([&] { rig.judge.title("\u2802 Working"); }), 1);
  EXPECT_EQ(told([&] { rig.judge.title("\u2802 Working"); }), 0);
  EXPECT_EQ(told([&] { rig.judge.title("\u2733 Claude"); }), 1);
  EXPECT_EQ(rig.out.activity(), Waiting);
  // Background helpers hold a waiting agent "working".
  rig.report(std::nullopt, "", "idle", std::nullopt, 2);
  // The verdict is the same Waiting as before, but the helpers now turn it into Working, and the
  // change of state is what is told.
  EXPECT_EQ(told([&] { rig.monitor_says(Waiting); }), 1);
  EXPECT_EQ(rig.out.activity(), Working);
  // A step that clears an alert tells the list once, of both.
  Rig alerted(plain());
  // No title is needed first: a bell also takes a session that is still Running to waiting and
  // arms the timer.
  alerted.judge.bell();
  alerted.pass(std::chrono::seconds(2));
  ASSERT_TRUE(alerted.judge.unread());
  // The busy title changes the state and clears the alert. One signal for both is expected, not
  // two.
  const int before = alerted.out.signals;
  alerted.judge.title("\u2802 Working");
  EXPECT_FALSE(alerted.judge.unread());
  EXPECT_EQ(alerted.out.signals, before + 1);
}

// A turn begun over the bridge differs from an ordinary one in two ways: the timer is two minutes
// instead of two seconds, and the alert bears the time it fires.
TEST(Attention, BridgeTurnAlertsAfterTwoMinutesWithTheTimeItFires) {
  Rig rig(plain());
  rig.judge.title("\u2802 Working");
  // Has to come before the idle title, since the step into waiting looks at who began the turn.
  rig.report(static_cast<std::int64_t>(rig.out.epoch), "bridge", "working");
  rig.judge.title("\u2733 Claude");
  EXPECT_EQ(rig.out.activity(), Waiting);
  rig.pass(std::chrono::seconds(119));
  EXPECT_FALSE(rig.judge.unread());
  // One second before the deadline, so this is the firing time: the waiting began at 1,000,000 and
  // the alert is stamped 1,120,000.
  const auto fires_at = rig.out.epoch + 1000;
  rig.pass(std::chrono::seconds(1));
  EXPECT_TRUE(rig.judge.unread());
  EXPECT_EQ(rig.judge.unread_since(), fires_at);
}

// Output that follows an alert may mean that the user answered, or that something else set the
// agent going. The report read at the recheck tells which, and the alert is cleared for the user's
// own turn alone.
TEST(Attention, OutputRightAfterWaitingClearsTheAlertUnlessAnotherBeganTheTurn) {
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
    // Judged from output, since otherwise `output()` below would not make the session active.
    Rig rig(plain(true));
    rig.judge.title("\u2802");
    rig.judge.title("\u2733");
    rig.pass(std::chrono::seconds(2));
    ASSERT_TRUE(rig.judge.unread()) << c.name;
    rig.judge.title("");  // no glyph: the output judges again
    // The agent starts another turn, and its output makes it active.
    const auto now = static_cast<std::int64_t>(rig.out.epoch);
    // For a compaction the turn began 10 ms before now and the compaction comes 100 ms after, so
    // the alert stays although the turn was the user's. In the other cases the new turn itself
    // starts 100 ms after now.
    if (c.compaction)
      rig.report(now - 10, c.turn_by, "idle", now + 100);
    else
      rig.report(now + 100, c.turn_by, "working");
    rig.judge.output();
    EXPECT_EQ(rig.out.activity(), Active) << c.name;
    // A report is at hand, so leaving waiting arms a recheck instead of clearing the alert at
    // once.
    ASSERT_TRUE(rig.judge.recheck_deadline()) << c.name;
    // The recheck is due within this second, and the outcome is read after it.
    rig.pass(std::chrono::seconds(1));
    EXPECT_EQ(rig.judge.unread(), c.stays_unread) << c.name;
  }
}

// A message delivered to the agent after it began to wait will set it going again, so no alert is
// due, unless the monitor holds.
TEST(Attention, DeliveryAfterTheWaitingBeganStopsTheAlert) {
  struct Case {
    const char* name;
    bool hold;
    bool stays_quiet;  // no alert
  };
  for (const Case& c : {Case{"delivery", false, true}, Case{"delivery, monitor holds", true, false}}) {
    Rig rig(plain());
    rig.judge.title("\u2802");
    rig.judge.title("\u2733");
    // Half a second after the waiting began and well before the timer's two seconds, so the timer
    // finds the delivery when it fires.
    rig.handle.cells->last_bus_delivery.store(rig.out.epoch + 500);
    rig.handle.cells->monitor_hold.store(c.hold);
    // Longer than the two seconds of the timer, so a missing alert means it was held back and not
    // that it is still pending.
    rig.pass(std::chrono::seconds(3));
    EXPECT_EQ(rig.judge.unread(), !c.stays_quiet) << c.name;
  }
}

// A turn end that falls due while the session is being ended is kept back, not lost. Cancelling
// the end raises it.
TEST(Attention, TurnEndWhileEndingWaitsForCancelEnd) {
  Rig rig(plain());
  rig.judge.title("\u2802");
  rig.judge.title("\u2733");
  // Taken while the clock stands still, so it equals the start of the waiting, which the alert has
  // to keep through the delay.
  const auto since = rig.out.epoch;
  rig.judge.ending_begun();
  // The pending turn end is what the session list reports meanwhile.
  EXPECT_EQ(rig.handle.kept_alert(), (session::KeptAlert{since, false}));
  // The two seconds run out here, during the ending, without an alert.
  rig.pass(std::chrono::seconds(3));
  EXPECT_FALSE(rig.judge.unread());
  // Raises the alert at once, with no new two seconds to wait.
  rig.judge.end_cancelled();
  EXPECT_TRUE(rig.judge.unread());
  EXPECT_EQ(rig.judge.unread_since(), since);
  EXPECT_EQ(rig.handle.kept_alert(), (session::KeptAlert{since, false}));
}

// Escape followed by a stop means the user broke the turn off and knows it has ended, so nothing
// is raised. A later bell overrides that.
TEST(Attention, EscapeThenStopIsAnInterruptWithoutAlert) {
  Rig rig(plain());
  rig.judge.title("\u2802");
  rig.monitor_says(Working);
  rig.judge.input(true, true);  // Escape alone
  // Inside the window: the period of two seconds plus three gives five, and four have passed.
  rig.pass(std::chrono::seconds(4));
  rig.judge.title("");  // no glyph: the monitor decides
  rig.monitor_says(Waiting);
  EXPECT_EQ(rig.out.activity(), Waiting);
  // The step into waiting was judged an interrupt, and so it armed no timer.
  EXPECT_FALSE(rig.judge.turn_deadline());
  rig.pass(std::chrono::seconds(5));
  EXPECT_FALSE(rig.judge.unread());
  // A bell afterwards says the agent did finish: the turn end is raised.
  rig.judge.bell();
  rig.pass(std::chrono::seconds(2));
  EXPECT_TRUE(rig.judge.unread());
}

// Both sides of the edge are tried, without the cap and with it. A period of 2 s gives 2 + 3 = 5
// s, so 4900 ms is inside and 5000 ms is outside. A period of 20 s would give 23 s but is cut to
// 15 s, so 14900 ms is inside and 15000 ms is not.
TEST(Attention, InterruptWindowIsThePeriodPlusThreeSecondsAtMostFifteen) {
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
    // Hands the judgement the period. The busy glyph still decides the state.
    rig.monitor_says(Working, c.period);
    EXPECT_EQ(rig.out.activity(), Working);
    rig.judge.input(true, true);
    // Moves the clocks directly instead of through `pass`, so no timer runs between the key and
    // the title.
    rig.out.advance(c.after);
    rig.judge.title("");  // the busy glyph goes: "waiting"
    EXPECT_EQ(rig.out.activity(), Waiting);
    // An armed turn timer is the sign of an ordinary turn end; an interrupt leaves none.
    EXPECT_EQ(rig.judge.turn_deadline().has_value(), !c.interrupted) << c.period.count() << " " << c.after.count();
  }
}

// Muting does three things in one step: it sets the cell, publishes the mute and clears the alert
// with its own event. The session list is told once for all of it.
TEST(Attention, MutingAnUnreadSessionClearsAndPublishes) {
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

// Being seen also drops a kept alert that is not shown as unread, and does so without an event or
// a signal, since the views have nothing to change.
TEST(Attention, SeenWithoutAlertPublishesNothing) {
  Rig rig(plain());
  {
    // The time and the quiet flag are set together under the mutex that guards them, so a reader
    // cannot get one without the other.
    std::lock_guard lock(rig.handle.cells->kept_alert_mutex);
    rig.handle.cells->kept_alert = {5, true};
  }
  rig.judge.seen();
  EXPECT_TRUE(rig.out.events.empty());
  EXPECT_EQ(rig.out.signals, 0);
  EXPECT_EQ(rig.handle.kept_alert(), session::KeptAlert{});
}

TEST(Attention, StartingSessionWaitsThenAlertsWhenThePhaseEnds) {
  // Qualified because inside a test body the bare name finds a member that gtest's own `Test`
  // class declares to catch a misspelt SetUp.
  attention::Setup s = plain(true);
  s.starting = true;
  Rig rig(s);
  // Output while starting does not count; the idle title during the phase
  // makes it "waiting" and ends the phase, which arms the turn timer.
  rig.judge.output();
  EXPECT_TRUE(rig.out.events.empty());
  // Takes two steps in one call. The first goes to waiting while still starting, so the timer is
  // only noted for later; the end of the phase then arms it.
  rig.judge.title("\u2733 Claude");
  EXPECT_FALSE(rig.judge.starting());
  EXPECT_FALSE(rig.handle.cells->starting.load());
  // The step's status still says starting; the phase's end says it no more.
  ASSERT_EQ(rig.out.with("\"ev\":\"status\"").size(), 2u);
  EXPECT_NE(rig.out.with("\"ev\":\"status\"")[0].find("\"starting\":true"), std::string::npos);
  EXPECT_EQ(rig.out.with("\"ev\":\"status\"")[1].find("\"starting\""), std::string::npos);
  // Two seconds from the end of the phase, the same wait as for an ordinary turn end.
  rig.pass(std::chrono::seconds(2));
  EXPECT_TRUE(rig.judge.unread());
}

// Without a title to end it sooner, the phase lasts its default of 60 seconds: at 59 it still
// runs, and one second more ends it.
TEST(Attention, StartingPhaseEndsAtItsDeadline) {
  attention::Setup s = plain(true);
  s.starting = true;
  Rig rig(s);
  rig.pass(std::chrono::seconds(59));
  EXPECT_TRUE(rig.judge.starting());
  rig.pass(std::chrono::seconds(1));
  EXPECT_FALSE(rig.judge.starting());
  // The end of the phase is told to the session list even though no title or verdict came.
  EXPECT_EQ(rig.out.signals, 1);
}

// An alert for a turn that a peer began is raised but marked quiet. When the monitor holds, the
// mark is taken off and the alert stays unread.
TEST(Attention, PeerTurnAlertIsQuietUntilTheMonitorHolds) {
  Rig rig(plain());
  rig.judge.title("\u2802");
  rig.report(static_cast<std::int64_t>(rig.out.epoch), "peer", "working");
  rig.judge.title("\u2733");
  rig.pass(std::chrono::seconds(2));
  ASSERT_TRUE(rig.judge.unread());
  EXPECT_TRUE(rig.judge.quiet());
  EXPECT_TRUE(rig.handle.kept_alert().quiet);
  // Setting the cell does nothing by itself; the judgement reads it at the verdict that follows.
  rig.handle.cells->monitor_hold.store(true);
  rig.monitor_says(Waiting);
  EXPECT_FALSE(rig.judge.quiet());
  EXPECT_FALSE(rig.handle.cells->alert_quiet.load());
  const auto unread = rig.out.with("\"ev\":\"unread\"");
  // The change is published as a second unread event. The mark is present in the first and left
  // out of the second, not sent as false.
  ASSERT_EQ(unread.size(), 2u);
  EXPECT_NE(unread[0].find("\"quiet\":true"), std::string::npos);
  EXPECT_EQ(unread[1].find("\"quiet\""), std::string::npos);
}

// The session is stopped before the two seconds are up, so the turn end is still waiting for its
// timer and must be recorded without it.
TEST(Attention, StopRecordsAPendingTurnEnd) {
  Rig rig(plain());
  rig.judge.title("\u2802");
  rig.judge.title("\u2733");
  rig.judge.stopped();
  // No time has passed in this test, so the present time is also when the waiting began.
  EXPECT_EQ(rig.handle.kept_alert().since, rig.out.epoch);
  // At the exit the pending turn end goes with the timers.
  rig.judge.exit_begins();
  rig.judge.exit_ends();
  EXPECT_FALSE(rig.judge.turn_deadline());
  EXPECT_EQ(rig.out.activity(), Dead);
  EXPECT_TRUE(rig.handle.cells->ended.load());
  EXPECT_FALSE(rig.handle.waited());
}

// Here the alert has already been raised when the session stops. The exit ends the unread state,
// but the kept alert still holds the time the waiting began.
TEST(Attention, ExitOfAStoppedUnreadSessionKeepsItsAlert) {
  Rig rig(plain());
  rig.judge.bell();
  rig.pass(std::chrono::seconds(2));
  const auto since = rig.judge.unread_since();
  rig.judge.stopped();
  rig.judge.exit_begins();
  // Checked between the two calls: the alert is gone from the judgement here, while the handle
  // still reports it.
  EXPECT_FALSE(rig.judge.unread());
  EXPECT_EQ(rig.handle.kept_alert(), (session::KeptAlert{since, false}));
  // Turn reports after the exit change nothing.
  rig.judge.exit_ends();
  // Dead is final: a Working verdict that arrives late must not bring the session back to life.
  rig.monitor_says(Working);
  EXPECT_EQ(rig.out.activity(), Dead);
}

// A session can be set up with an alert from before. It is unread from the start, with no timer
// run, no bell rung and the starting phase still on.
TEST(Attention, CarriedAlertComesBackUnreadAndWaiting) {
  attention::Setup s = plain();
  s.starting = true;
  s.starting_period = std::chrono::seconds(30);
  // An arbitrary time other than 0, looked for again below to show that the alert keeps its old
  // time and is not stamped anew.
  s.alert_since = 777;
  s.alert_quiet = true;
  Rig rig(s);
  EXPECT_TRUE(rig.judge.unread());
  EXPECT_EQ(rig.judge.unread_since(), 777u);
  EXPECT_TRUE(rig.judge.quiet());
  EXPECT_EQ(rig.judge.last(), Waiting);
  // The bell is set along with the alert. As the decision table shows, a standing bell keeps an
  // idle agent waiting even when background work would hold it as working.
  EXPECT_TRUE(rig.judge.bell_waiting());
}

}  // namespace
}  // namespace ombrel_runner::attention
