// A session's activity state and its unread alert: the judgement the
// session task makes from the agent's output, its terminal title, bells,
// the agent monitor's turn reports and the agent's own state reports on its
// plugin link.
//
// Two pure tables carry the decisions and can be read on their own:
// `decide` turns one turn report's inputs into a state (`kDecisions`, read
// top to bottom), `step` tells what a change of state arms, clears and
// re-checks (`kIntoWaiting`, `kIntoOther`). `Judgement` holds the state
// between events and applies them; everything it does to the world outside
// (events to the views, the runner's signal, the activity cell, the clocks)
// goes through an `Outlet`, so tests drive it with their own clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector/wire.hpp"
#include "runner/session/handle.hpp"
#include "runner/session/types.hpp"

namespace ombrel_runner::attention {

using session::Activity;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using namespace std::chrono_literals;

inline constexpr auto kDefaultStarting = std::chrono::seconds(60);
inline constexpr auto kTurnShort = std::chrono::seconds(2);     // an ordinary turn end
inline constexpr auto kTurnLong = std::chrono::seconds(120);    // a turn the bridge began
inline constexpr auto kRecheck = std::chrono::seconds(1);
inline constexpr auto kActiveWindow = std::chrono::seconds(2);  // output this recent counts as active
inline constexpr auto kBackgroundFresh = std::chrono::seconds(1800);
inline constexpr auto kInterruptGrace = std::chrono::seconds(3);
inline constexpr auto kInterruptMax = std::chrono::seconds(15);

// What the title's first character says: a busy glyph, an idle glyph, or
// neither.
enum class Glyph : std::uint8_t { Working = 0, Idle = 1, Unknown = 2 };
std::string_view glyph_name(Glyph g);
// U+2800-U+28FF and U+25D0-U+25D3 are busy, U+2733-U+273D idle; leading
// Unicode white space is skipped; anything else (or nothing) is neither.
Glyph glyph_of(std::string_view title);

// The kind of a transition, by the name the logs write.
enum class Kind : std::uint8_t {
  Work,
  Activity,
  Running,
  Ended,
  Unknown,
  TurnEnded,
  RemoteEnded,
  UserInterrupt,
  Starting,
  Restoring,
  Ending,
  Muted,
};
std::string_view kind_name(Kind k);

// A state's name in log events ("Working" …), and the last decided state
// written as "None" or "Some(Waiting)".
std::string_view log_name(Activity a);
std::string last_name(std::optional<Activity> a);

// The flag of a turn report.
inline constexpr std::uint8_t kReportInterrupted = 1;  // the user interrupted the agent's turn
inline constexpr std::uint8_t kReportFinished = 2;     // the interrupted agent finished after all

// What a transition is made in.
struct Context {
  bool starting = false;
  bool starting_duration = false;  // the session was given a starting duration
  bool early = false;              // in the early phase of such a session
  bool ending = false;
  bool muted = false;
  bool interrupted = false;
  bool report = false;       // an agent report is present
  bool bridge_turn = false;  // a new turn the bridge began
};

// The turn-end timer a transition arms: none, the ordinary one (2 s), or the
// one of a turn the bridge began (120 s, the alert stamped when it fires).
enum class Arm : std::uint8_t { none, ordinary, bridge_turn };

// What a transition does to an unread alert, if there is one: keeps it,
// clears it, or re-checks it in 1 s.
enum class OnAlert : std::uint8_t { keep, clear, recheck };

// What a transition does besides changing the state.
struct Step {
  Kind kind = Kind::Work;
  Arm arm = Arm::none;
  // When the starting phase ends with the session still waiting, the turn
  // timer is armed then.
  bool arm_after_starting = false;
  // Out of "waiting": a new turn may set the turn mark, and a pending turn
  // end is set aside.
  bool leaves_waiting = false;
  OnAlert alert = OnAlert::keep;
  bool ends_early_phase = false;  // the new state is "working"
  friend bool operator==(const Step&, const Step&) = default;
};
// The transition table: from the last decided state to the next one.
Step step(std::optional<Activity> last, Activity next, const Context& ctx, bool unread);

// One turn report's inputs to the decision table.
struct Inputs {
  bool from_output = false;      // the session judges activity from its output
  bool active = false;           // output seen less than 2 s ago
  bool early = false;            // in the early phase of a session given a starting duration
  bool bell_waiting = false;     // a bell holds the session waiting
  bool background = false;       // background work, and the monitor does not hold the turn
  Glyph title = Glyph::Unknown;  // the title's first character
  Activity monitor = Activity::Working;  // the monitor's verdict
};
struct Decision {
  Activity decided = Activity::Unknown;
  // The monitor's verdict as taken: early on, a session judged from its
  // output is running rather than working.
  Activity monitor = Activity::Working;
  bool bell_waiting = false;  // the bell still holds the session waiting
  bool held = false;          // kept "working" for background work
  friend bool operator==(const Decision&, const Decision&) = default;
};
// The decision table: a turn report's inputs to a state.
Decision decide(const Inputs& in);

// What the judgement does outside itself.
class Outlet {
 public:
  virtual ~Outlet() = default;
  // One event text to every attached view.
  virtual void publish_event(const std::string& text) = 0;
  // An empty signal on the runner's signal channel.
  virtual void signal() = 0;
  // The handle's activity cell.
  virtual void set_activity(Activity a) = 0;
  virtual Activity activity() const = 0;
  virtual Instant now() const { return Clock::now(); }
  virtual std::uint64_t epoch_ms() const { return session::epoch_ms_now(); }
};

struct Setup {
  bool starting = false;
  std::optional<std::chrono::nanoseconds> starting_period;
  bool from_output = true;
  // An alert carried over from the session's previous run (0: none).
  std::uint64_t alert_since = 0;
  bool alert_quiet = false;
};

// The judgement state of one session, owned by its task.
class Judgement {
 public:
  Judgement(Outlet& out, std::shared_ptr<session::SessionCells> cells, session::SessionId id, const Setup& setup);

  // --- sources ---
  // A chunk of output outside the echo window of the user's typing.
  void output();
  // A bell outside that window.
  void bell();
  // The last title of a chunk.
  void title(std::string_view text);
  // The agent monitor's report on a turn: its polling period, a flag
  // (0, kReportInterrupted or kReportFinished) and its verdict, an activity
  // value.
  void turn_report(std::chrono::nanoseconds period, std::uint8_t flag, std::uint8_t verdict);

  // --- commands ---
  void input(bool by_the_user, bool interrupt_key);
  void seen();
  void mute(bool on);
  // `end` delivered, or `quit`.
  void ending_begun();
  void stopped();
  void end_cancelled();
  // The child's exit, before and after its exit event.
  void exit_begins();
  void exit_ends();

  // --- timers ---
  std::optional<Instant> starting_deadline() const { return starting_ ? starting_deadline_ : std::nullopt; }
  std::optional<Instant> turn_deadline() const;
  std::optional<Instant> recheck_deadline() const { return recheck_; }
  void end_starting();
  void turn_timer_fired();
  void recheck_fired();

  // --- what others read ---
  bool unread() const { return unread_; }
  std::uint64_t unread_since() const { return unread_since_; }
  bool quiet() const { return quiet_; }
  bool muted() const { return muted_; }
  bool starting() const { return starting_; }
  bool bell_waiting() const { return bell_waiting_; }
  std::optional<Activity> last() const { return last_; }
  Glyph glyph() const { return glyph_; }
  // The agent report shows a turn the bridge began at or after the turn mark.
  bool bridge_turn_now() const;

 private:
  // One reading of the agent report.
  struct Report {
    bool present = false;
    std::optional<std::int64_t> turn_at;
    std::optional<ombrel_connector::wire::TurnBy> turn_by;
    bool working = false;
    std::optional<std::int64_t> compaction_at;
    bool background = false;
  };
  struct TurnTimer {
    Instant deadline;
    std::uint64_t alert_ms = 0;
    bool restamp = false;
  };

  Report read_report() const;
  bool new_turn(const Report& r) const;
  bool new_turn_by(const Report& r, std::initializer_list<ombrel_connector::wire::TurnBy> who) const;
  bool bridge_turn(const Report& r) const;
  // A compaction at or after the turn mark that the current turn (if any)
  // did not begin after.
  bool compaction_explains(const Report& r) const;
  bool interrupted() const;
  bool hold() const;
  // Whether a firing turn timer would alert (its checks before ending).
  bool would_alert(const Report& r) const;
  bool quiet_for(const Report& r) const;

  void transition(Activity to, const Report& r);
  void apply(const Step& s, Activity to, const Report& r);
  void held_for_background();
  void arm_turn(std::chrono::seconds after, std::uint64_t alert_ms, bool restamp);
  void raise_deferred(const Report& r);
  void run_recheck(const Report& r);
  void raise_alert(std::uint64_t since, bool quiet);
  void clear_alert(bool and_signal);
  void clear_kept_alert();
  void record_kept_alert(bool with_unread);

  Outlet& out_;
  std::shared_ptr<session::SessionCells> cells_;
  session::SessionId id_;
  std::string id_hex_;

  std::optional<Activity> last_;
  Glyph glyph_ = Glyph::Unknown;
  bool from_output_ = true;
  bool bell_waiting_ = false;
  bool unread_ = false;
  std::uint64_t unread_since_ = 0;
  bool quiet_ = false;
  bool muted_ = false;
  bool starting_ = false;
  bool starting_duration_ = false;
  std::optional<Instant> starting_deadline_;
  bool early_ = false;
  Instant early_end_{};
  bool stopped_ = false;
  bool ending_ = false;
  bool child_ended_ = false;
  std::uint64_t waiting_since_ = 0;
  std::uint64_t turn_mark_ = 0;
  std::optional<TurnTimer> turn_;
  bool restored_ = false;
  bool armed_at_mark_ = false;
  std::optional<TurnTimer> aside_;
  std::optional<Instant> recheck_;
  std::optional<std::uint64_t> held_end_;  // a turn end that came while ending
  bool deferred_ = false;              // a turn end put off because the user interrupted the agent
  bool deferred_by_report_ = false;    // … and the monitor reported the interrupt
  bool arm_after_starting_ = false;
  bool last_report_held_ = false;
  bool hold_seen_ = false;
  bool interrupt_reported_ = false;  // a turn report saying the user interrupted is being handled
  std::optional<Instant> last_output_;
  std::optional<Instant> interrupt_;
  std::chrono::nanoseconds period_{0};
};

}  // namespace ombrel_runner::attention
