#include "runner/session/attention.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "runner/diag.hpp"
#include "runner/log.hpp"
#include "runner/session/event_text.hpp"

namespace ombrel_runner::attention {
namespace {

using ombrel_connector::wire::TurnBy;

// A log value written without quotes, as the state and kind names are.
struct Bare {
  std::string text;
};

}  // namespace
}  // namespace ombrel_runner::attention

template <>
struct fmt::formatter<ombrel_runner::attention::Bare> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ombrel_runner::attention::Bare& b, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(b.text, ctx);
  }
};

namespace ombrel_runner::attention {

// --- names ------------------------------------------------------------------

std::string_view glyph_name(Glyph g) {
  switch (g) {
    case Glyph::Working: return "Working";
    case Glyph::Idle: return "Idle";
    case Glyph::Unknown: break;
  }
  return "Unknown";
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Work: return "Work";
    case Kind::Activity: return "Activity";
    case Kind::Running: return "Running";
    case Kind::Ended: return "Ended";
    case Kind::Unknown: return "Unknown";
    case Kind::TurnEnded: return "TurnEnded";
    case Kind::RemoteEnded: return "RemoteEnded";
    case Kind::UserInterrupt: return "UserInterrupt";
    case Kind::Starting: return "Starting";
    case Kind::Restoring: return "Restoring";
    case Kind::Ending: return "Ending";
    case Kind::Muted: return "Muted";
  }
  return "Unknown";
}

std::string_view log_name(Activity a) {
  static constexpr std::string_view kNames[] = {"Working", "Active", "Waiting", "Running", "Dead", "Unknown"};
  const auto i = static_cast<std::size_t>(a);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

std::string last_name(std::optional<Activity> a) {
  return a ? fmt::format("Some({})", log_name(*a)) : std::string("None");
}

Glyph glyph_of(std::string_view title) {
  std::size_t i = 0;
  while (i < title.size()) {
    const auto c = ombrel_config_common::decode_utf8(title, i);
    if (!ombrel_config_common::is_white_space(c.code_point)) {
      const char32_t cp = c.code_point;
      if ((cp >= 0x2800 && cp <= 0x28FF) || (cp >= 0x25D0 && cp <= 0x25D3)) return Glyph::Working;
      if (cp >= 0x2733 && cp <= 0x273D) return Glyph::Idle;
      return Glyph::Unknown;
    }
    i += c.length;
  }
  return Glyph::Unknown;
}

// --- the two tables -----------------------------------------------------------

namespace {

// How a session comes to wait, in order of precedence: the first row whose
// condition holds gives the kind, the turn-end timer it arms and whether the
// end of the starting phase arms one.
struct IntoWaiting {
  bool (*when)(const Context&);
  Kind kind;
  Arm arm = Arm::none;
  bool arm_after_starting = false;
};
constexpr IntoWaiting kIntoWaiting[] = {
    {.when = [](const Context& c) { return c.starting && !c.starting_duration; },
     .kind = Kind::Starting,
     .arm_after_starting = true},
    {.when = [](const Context& c) { return c.starting_duration && (c.starting || c.early); },
     .kind = Kind::Restoring},
    {.when = [](const Context& c) { return c.ending; }, .kind = Kind::Ending},
    {.when = [](const Context& c) { return c.muted; }, .kind = Kind::Muted},
    {.when = [](const Context& c) { return c.interrupted; }, .kind = Kind::UserInterrupt},
    {.when = [](const Context& c) { return c.bridge_turn; }, .kind = Kind::RemoteEnded, .arm = Arm::bridge_turn},
    {.when = [](const Context&) { return true; }, .kind = Kind::TurnEnded, .arm = Arm::ordinary},
};

// Into any other state: its kind, whether it ends the early phase, and what
// leaving "waiting" for it does to an unread alert when an agent report is
// present (without one the alert is cleared).
struct IntoOther {
  Activity state;
  Kind kind;
  bool ends_early_phase = false;
  OnAlert with_report = OnAlert::clear;
};
constexpr IntoOther kIntoOther[] = {
    {.state = Activity::Working, .kind = Kind::Work, .ends_early_phase = true, .with_report = OnAlert::recheck},
    {.state = Activity::Active, .kind = Kind::Activity, .with_report = OnAlert::recheck},
    {.state = Activity::Running, .kind = Kind::Running, .with_report = OnAlert::recheck},
    {.state = Activity::Dead, .kind = Kind::Ended},
    {.state = Activity::Unknown, .kind = Kind::Unknown},
};

}  // namespace

Step step(std::optional<Activity> last, Activity next, const Context& ctx, bool unread) {
  const bool was_waiting = last == Activity::Waiting;
  Step s;
  if (next == Activity::Waiting) {
    const IntoWaiting& row = *std::ranges::find_if(kIntoWaiting, [&](const IntoWaiting& r) { return r.when(ctx); });
    s.kind = row.kind;
    if (was_waiting) return s;  // waiting again: only the kind
    s.arm_after_starting = row.arm_after_starting;
    if (!unread) s.arm = row.arm;  // an unread alert stands: no new turn end
    return s;
  }
  auto row = std::ranges::find(kIntoOther, next, &IntoOther::state);
  if (row == std::ranges::end(kIntoOther)) row = std::ranges::find(kIntoOther, Activity::Unknown, &IntoOther::state);
  s.kind = row->kind;
  s.ends_early_phase = row->ends_early_phase;
  if (was_waiting) {
    s.leaves_waiting = true;
    s.alert = ctx.report ? row->with_report : OnAlert::clear;
  }
  return s;
}

namespace {

// What a row of the decision table decides: the state (none: the monitor's
// verdict), whether a bell still holds the session waiting, and whether the
// session is held "working" for background work.
struct Outcome {
  std::optional<Activity> state = std::nullopt;
  bool bell_waiting = false;
  bool held = false;
};
constexpr Outcome kWorking{.state = Activity::Working};
constexpr Outcome kActive{.state = Activity::Active};
constexpr Outcome kWaiting{.state = Activity::Waiting};
constexpr Outcome kBellWaits{.state = Activity::Waiting, .bell_waiting = true};
constexpr Outcome kHeldForBackground{.state = Activity::Working, .held = true};
constexpr Outcome kMonitorsVerdict{};

// One row of the decision table; a condition left empty holds for any value.
struct DecideRow {
  std::optional<Glyph> title = std::nullopt;
  std::optional<bool> from_output = std::nullopt;
  std::optional<Activity> monitor = std::nullopt;
  std::optional<bool> active = std::nullopt;
  std::optional<bool> bell_waiting = std::nullopt;
  std::optional<bool> background = std::nullopt;
  Outcome then = {};
};

// Read top to bottom: the first row whose conditions all hold decides.
constexpr DecideRow kDecisions[] = {
    // The title's glyph speaks first; an idle agent waits unless it works in
    // the background, and a bell makes it wait whatever else is going on.
    {.title = Glyph::Working, .then = kWorking},
    {.title = Glyph::Idle, .bell_waiting = true, .then = kBellWaits},
    {.title = Glyph::Idle, .background = true, .then = kHeldForBackground},
    {.title = Glyph::Idle, .then = kWaiting},
    // No glyph, a session judged from its output: the monitor's "working",
    // then recent output.
    {.from_output = true, .monitor = Activity::Working, .then = kWorking},
    {.from_output = true, .active = true, .bell_waiting = true, .then = kBellWaits},
    {.from_output = true, .active = true, .then = kActive},
    // No glyph, a session not judged from its output: the monitor's
    // "working" reads as an idle title.
    {.from_output = false, .monitor = Activity::Working, .bell_waiting = true, .then = kBellWaits},
    {.from_output = false, .monitor = Activity::Working, .background = true, .then = kHeldForBackground},
    {.from_output = false, .monitor = Activity::Working, .then = kWaiting},
    // Otherwise the monitor's verdict holds, unless a bell waits or it calls
    // a session that works in the background waiting.
    {.bell_waiting = true, .then = kBellWaits},
    {.monitor = Activity::Waiting, .background = true, .then = kHeldForBackground},
    {.then = kMonitorsVerdict},
};

template <class T>
bool holds(const std::optional<T>& condition, T value) {
  return !condition || *condition == value;
}

bool matches(const DecideRow& row, const Inputs& in, Activity monitor) {
  return holds(row.title, in.title) && holds(row.from_output, in.from_output) && holds(row.monitor, monitor) &&
         holds(row.active, in.active) && holds(row.bell_waiting, in.bell_waiting) &&
         holds(row.background, in.background);
}

Activity activity_of(std::uint8_t v) { return v <= 5 ? static_cast<Activity>(v) : Activity::Unknown; }

}  // namespace

Decision decide(const Inputs& in) {
  // Early on, a session judged from its output is not yet working by the
  // monitor's word: it is running.
  const Activity monitor =
      in.from_output && in.early && in.monitor == Activity::Working ? Activity::Running : in.monitor;
  // The last row holds for any inputs.
  const DecideRow& row = *std::ranges::find_if(kDecisions, [&](const DecideRow& r) { return matches(r, in, monitor); });
  return {row.then.state.value_or(monitor), monitor, row.then.bell_waiting, row.then.held};
}

// --- the judgement ------------------------------------------------------------

Judgement::Judgement(Outlet& out, std::shared_ptr<session::SessionCells> cells, session::SessionId id,
                     const Setup& setup)
    : out_(out), cells_(std::move(cells)), id_(id), id_hex_(id.simple()) {
  const auto now = out_.now();
  from_output_ = setup.from_output;
  starting_ = setup.starting;
  if (starting_) starting_deadline_ = now + (setup.starting_period ? *setup.starting_period : kDefaultStarting);
  starting_duration_ = setup.starting_period.has_value();
  if (setup.starting_period) {
    early_ = true;
    early_end_ = now + *setup.starting_period;
  }
  if (setup.alert_since != 0) {
    // The carried alert: the session comes back waiting and unread.
    unread_ = true;
    unread_since_ = setup.alert_since;
    quiet_ = setup.alert_quiet;
    bell_waiting_ = true;
    last_ = Activity::Waiting;
    waiting_since_ = out_.epoch_ms();
  }
}

Judgement::Report Judgement::read_report() const {
  Report r;
  std::lock_guard lock(cells_->agent_report_mutex);
  if (!cells_->agent_report) return r;
  const auto& st = cells_->agent_report->state;
  r.present = true;
  r.turn_at = st.turn_at;
  r.turn_by = st.turn_by();
  r.working = st.phase == "working";
  r.compaction_at = st.compaction_at;
  const std::uint64_t helpers = std::uint64_t{st.agents.value_or(0)} + st.forks.value_or(0);
  r.background = helpers > 0 && out_.now() - cells_->agent_report->stored_at < kBackgroundFresh;
  return r;
}

namespace {
std::int64_t as_ms(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}
}  // namespace

bool Judgement::new_turn(const Report& r) const { return r.turn_at && *r.turn_at >= as_ms(turn_mark_); }

bool Judgement::new_turn_by(const Report& r, std::initializer_list<TurnBy> who) const {
  if (!new_turn(r) || !r.turn_by) return false;
  for (auto w : who)
    if (*r.turn_by == w) return true;
  return false;
}

bool Judgement::bridge_turn(const Report& r) const { return new_turn_by(r, {TurnBy::Bridge}); }

bool Judgement::bridge_turn_now() const { return bridge_turn(read_report()); }

bool Judgement::compaction_explains(const Report& r) const {
  if (!r.compaction_at || *r.compaction_at < as_ms(turn_mark_)) return false;
  return !r.turn_at || *r.turn_at < *r.compaction_at;
}

bool Judgement::interrupted() const {
  if (interrupt_reported_) return true;
  if (!interrupt_) return false;
  const auto window = std::min<std::chrono::nanoseconds>(period_ + kInterruptGrace, kInterruptMax);
  return out_.now() - *interrupt_ < window;
}

bool Judgement::hold() const { return cells_->monitor_hold.load(); }

bool Judgement::would_alert(const Report& r) const {
  if (restored_ || hold()) return true;
  if (compaction_explains(r)) return false;
  const std::uint64_t delivered = cells_->last_bus_delivery.load();
  if (delivered >= 1 && delivered >= waiting_since_ && !armed_at_mark_) return false;
  return true;
}

bool Judgement::quiet_for(const Report& r) const { return !hold() && new_turn_by(r, {TurnBy::Peer, TurnBy::Bus}); }

std::optional<Instant> Judgement::turn_deadline() const {
  if (!turn_) return std::nullopt;
  return turn_->deadline;
}

void Judgement::arm_turn(std::chrono::seconds after, std::uint64_t alert_ms, bool restamp) {
  turn_ = TurnTimer{out_.now() + after, alert_ms, restamp};
  restored_ = false;
}

// A turn end put off because the user interrupted the agent, raised now
// that the agent shows it is done after all.
void Judgement::raise_deferred(const Report& r) {
  if (!deferred_ || last_ != Activity::Waiting || unread_ || muted_ || turn_) return;
  deferred_ = false;
  deferred_by_report_ = false;
  const bool bridge = bridge_turn(r);
  arm_turn(bridge ? kTurnLong : kTurnShort, out_.epoch_ms(), bridge);
}

void Judgement::transition(Activity to, const Report& r) {
  if (to == Activity::Waiting && recheck_) {
    recheck_.reset();
    run_recheck(r);
  }
  const Context ctx{.starting = starting_,
                    .starting_duration = starting_duration_,
                    .early = early_,
                    .ending = ending_,
                    .muted = muted_,
                    .interrupted = interrupted(),
                    .report = r.present,
                    .bridge_turn = bridge_turn(r)};
  const Step s = step(last_, to, ctx, unread_);
  if (diag::STATE_LOG.active())
    log::info(log::kSession, "state: step",
              {{"session", id_hex_},
               {"from", Bare{last_name(last_)}},
               {"to", Bare{std::string(log_name(to))}},
               {"kind", Bare{std::string(kind_name(s.kind))}}});
  last_ = to;
  out_.set_activity(to);
  session::set_waiting(*cells_, to == Activity::Waiting);
  out_.publish_event(session::event_text::status(id_, to, starting_));
  apply(s, to, r);
  // The session list shows the state. The monitor's notice for the report
  // behind this step can be read before this task took the report, so the
  // task tells the change itself, once the cell holds it.
  out_.signal();
}

void Judgement::apply(const Step& s, Activity to, const Report& r) {
  arm_after_starting_ = s.arm_after_starting;
  // A user interrupt puts the turn end off; any other step forgets one that
  // was put off.
  if (s.kind == Kind::UserInterrupt) {
    deferred_ = true;
    deferred_by_report_ = interrupt_reported_;
  } else {
    deferred_ = false;
    deferred_by_report_ = false;
  }
  if (s.ends_early_phase) early_ = false;
  // Leaving "waiting" for a turn that began after it sets the turn mark.
  if (to == Activity::Waiting) {
    waiting_since_ = out_.epoch_ms();
  } else if (s.leaves_waiting) {
    const bool working_turn = r.turn_at && r.working;
    if (!working_turn || *r.turn_at >= as_ms(waiting_since_)) {
      turn_mark_ = waiting_since_;
      armed_at_mark_ = turn_.has_value();
    }
  }
  // Arm the turn timer, unless one that was brought back runs; or, leaving
  // "waiting", set a pending turn end aside for the re-check.
  if (s.arm != Arm::none && (!turn_ || !restored_)) {
    arm_turn(s.arm == Arm::bridge_turn ? kTurnLong : kTurnShort, waiting_since_, s.arm == Arm::bridge_turn);
  } else if (s.leaves_waiting) {
    auto was = std::exchange(turn_, std::nullopt);
    if (was && r.present) {
      aside_ = was;
      if (!recheck_) recheck_ = out_.now() + kRecheck;
    } else {
      aside_.reset();
    }
  }
  // The step's own notice, sent after this, tells the list of the cleared
  // alert too.
  if (s.alert == OnAlert::clear && unread_)
    clear_alert(false);
  else if (s.alert == OnAlert::recheck && unread_)
    recheck_ = out_.now() + kRecheck;
}

void Judgement::held_for_background() {
  if (diag::STATE_LOG.active()) log::info(log::kSession, "state: held for the background", {{"session", id_hex_}});
  last_ = Activity::Working;
  out_.set_activity(Activity::Working);
  session::set_waiting(*cells_, false);
  out_.publish_event(session::event_text::status(id_, Activity::Working, starting_));
  turn_.reset();
  out_.signal();
}

void Judgement::raise_alert(std::uint64_t since, bool quiet) {
  unread_ = true;
  unread_since_ = since;
  quiet_ = quiet;
  cells_->alert_since.store(since);
  cells_->alert_quiet.store(quiet);
  out_.publish_event(session::unread_event(id_, since, quiet));
  out_.signal();
}

void Judgement::clear_alert(bool and_signal) {
  unread_ = false;
  unread_since_ = 0;
  quiet_ = false;
  cells_->alert_since.store(0);
  cells_->alert_quiet.store(false);
  out_.publish_event(session::unread_event(id_, 0, false));
  if (and_signal) out_.signal();
}

void Judgement::clear_kept_alert() {
  std::lock_guard lock(cells_->kept_alert_mutex);
  cells_->kept_alert = {};
}

void Judgement::record_kept_alert(bool with_unread) {
  std::optional<session::KeptAlert> kept;
  if (unread_) {
    if (with_unread) kept = session::KeptAlert{unread_since_, quiet_};
  } else if (held_end_ || turn_) {
    const Report r = read_report();
    if (would_alert(r)) kept = session::KeptAlert{held_end_ ? *held_end_ : turn_->alert_ms, quiet_for(r)};
  }
  if (!kept) return;
  std::lock_guard lock(cells_->kept_alert_mutex);
  cells_->kept_alert = *kept;
}

// --- sources ------------------------------------------------------------------

void Judgement::output() {
  if (!from_output_ || starting_ || glyph_ == Glyph::Idle) return;
  last_output_ = out_.now();
  if (child_ended_ || bell_waiting_) return;
  if (!last_ || *last_ == Activity::Waiting || *last_ == Activity::Running || *last_ == Activity::Dead ||
      *last_ == Activity::Unknown)
    transition(Activity::Active, read_report());
}

void Judgement::bell() {
  bell_waiting_ = true;
  interrupt_.reset();
  const Report r = read_report();
  raise_deferred(r);
  early_ = false;
  end_starting();
  // A dead session stays dead: only its exit made it so.
  if (!child_ended_ && last_ != Activity::Waiting) transition(Activity::Waiting, r);
}

void Judgement::title(std::string_view text) {
  glyph_ = glyph_of(text);
  if (child_ended_) return;
  std::optional<Activity> candidate;
  bool ends_starting = true;
  switch (glyph_) {
    case Glyph::Working: candidate = Activity::Working; break;
    case Glyph::Idle: candidate = Activity::Waiting; break;
    case Glyph::Unknown:
      if (from_output_)
        ends_starting = false;  // the output judges this session
      else if (last_ == Activity::Working)
        candidate = Activity::Waiting;
      break;
  }
  if (candidate) {
    const Report r = read_report();
    bool overridden = false;
    if (!bell_waiting_ && !hold() && r.background) {
      overridden = *candidate == Activity::Waiting;
      candidate = Activity::Working;
    }
    if (overridden && last_ == Activity::Waiting) {
      held_for_background();
    } else if (candidate != last_) {
      const bool was_held = last_report_held_;
      transition(*candidate, r);
      if (*candidate == Activity::Waiting && was_held) restored_ = true;
    }
    last_report_held_ = overridden;
  }
  if (ends_starting) end_starting();
}

void Judgement::turn_report(std::chrono::nanoseconds period, std::uint8_t flag, std::uint8_t verdict) {
  period_ = period;
  interrupt_reported_ = flag == kReportInterrupted;
  const Report r = read_report();
  if (flag == kReportFinished && deferred_ && deferred_by_report_ && last_ == Activity::Waiting) {
    // The monitor saw the interrupted agent finish after all.
    deferred_by_report_ = false;
    interrupt_.reset();
    raise_deferred(r);
  }
  if (child_ended_) {
    interrupt_reported_ = false;
    return;
  }
  // The monitor starting to hold the turn raises a turn end put off by an
  // interrupt.
  const bool hold_now = hold();
  if (hold_now && !hold_seen_) {
    interrupt_.reset();
    raise_deferred(r);
  }
  hold_seen_ = hold_now;
  const auto now = out_.now();
  if (early_ && early_end_ <= now) early_ = false;

  Inputs in;
  in.from_output = from_output_;
  in.active = last_output_ && now - *last_output_ < kActiveWindow;
  in.early = early_;
  in.bell_waiting = bell_waiting_;
  in.background = r.background && !hold_now;
  in.title = glyph_;
  in.monitor = activity_of(verdict);
  const Decision d = decide(in);
  bell_waiting_ = d.bell_waiting;
  if (diag::STATE_LOG.active())
    log::info(log::kSession, "state: tick",
              {{"session", id_hex_},
               {"poll", Bare{std::string(log_name(d.monitor))}},
               {"title", Bare{std::string(glyph_name(glyph_))}},
               {"active", in.active},
               {"activity_from_output", from_output_},
               {"bell_waiting", bell_waiting_},
               {"background", in.background},
               {"starting", starting_},
               {"last", Bare{last_name(last_)}},
               {"decided", Bare{std::string(log_name(d.decided))}}});
  if (d.held && last_ == Activity::Waiting) {
    held_for_background();
  } else if (d.decided != last_) {
    transition(d.decided, r);
    if (d.decided == Activity::Waiting && last_report_held_) restored_ = true;
  }
  last_report_held_ = d.held;

  // A session judged from its output with no starting duration ends its
  // starting phase when the monitor says "working".
  if (starting_ && !starting_duration_ && from_output_ && in.monitor == Activity::Working) end_starting();
  // The monitor holds the turn: a quiet alert becomes a loud one.
  if (unread_ && quiet_ && hold_now) {
    quiet_ = false;
    cells_->alert_quiet.store(false);
    out_.publish_event(session::unread_event(id_, unread_since_, false));
    out_.signal();
  }
  if (glyph_ == Glyph::Idle) early_ = false;
  interrupt_reported_ = false;
}

// --- timers -------------------------------------------------------------------

void Judgement::end_starting() {
  if (!starting_) return;
  starting_ = false;
  starting_deadline_.reset();
  cells_->starting.store(false);
  const Activity shown = out_.activity();
  out_.publish_event(session::event_text::status(id_, shown, false));
  if (shown == Activity::Waiting && arm_after_starting_ && !unread_ && !muted_ && !ending_ && !turn_) {
    const bool bridge = bridge_turn(read_report());
    arm_turn(bridge ? kTurnLong : kTurnShort, waiting_since_, bridge);
  }
  arm_after_starting_ = false;
  out_.signal();
}

void Judgement::turn_timer_fired() {
  if (!turn_) return;
  const TurnTimer t = *turn_;
  turn_.reset();
  const std::uint64_t alert = t.restamp ? out_.epoch_ms() : t.alert_ms;
  const Report r = read_report();
  if (!would_alert(r)) return;
  if (ending_) {
    held_end_ = alert;
    return;
  }
  raise_alert(alert, quiet_for(r));
}

void Judgement::recheck_fired() {
  if (!recheck_) return;
  recheck_.reset();
  run_recheck(read_report());
}

void Judgement::run_recheck(const Report& r) {
  // Output right after "waiting" clears the alert unless someone other
  // than the user began the new turn, or a compaction explains the output.
  if (unread_ && !compaction_explains(r) &&
      !new_turn_by(r, {TurnBy::Peer, TurnBy::Bus, TurnBy::Plugin, TurnBy::Task}))
    clear_alert(true);
  // A turn end set aside for that output comes back when a compaction
  // explains the output.
  auto copy = std::exchange(aside_, std::nullopt);
  if (copy && compaction_explains(r)) {
    turn_ = *copy;
    restored_ = true;
  }
}

// --- commands -----------------------------------------------------------------

void Judgement::input(bool by_the_user, bool interrupt_key) {
  if (by_the_user) {
    if (session::note_input(*cells_)) out_.signal();
    turn_.reset();
    aside_.reset();
    arm_after_starting_ = false;
  }
  if (interrupt_key) {
    interrupt_ = out_.now();
    cells_->last_interrupt.store(out_.epoch_ms());
  }
}

void Judgement::seen() {
  bell_waiting_ = false;
  turn_.reset();
  held_end_.reset();
  aside_.reset();
  recheck_.reset();
  arm_after_starting_ = false;
  clear_kept_alert();
  if (unread_) clear_alert(true);
}

void Judgement::mute(bool on) {
  if (muted_ == on) return;
  muted_ = on;
  cells_->muted.store(on);
  out_.publish_event(session::event_text::mute(id_, on));
  if (on) {
    bell_waiting_ = false;
    turn_.reset();
    held_end_.reset();
    aside_.reset();
    recheck_.reset();
    clear_kept_alert();
    if (unread_) clear_alert(false);
  }
  out_.signal();
}

void Judgement::ending_begun() {
  ending_ = true;
  if (recheck_) {
    recheck_.reset();
    run_recheck(read_report());
  }
  record_kept_alert(true);
}

void Judgement::stopped() {
  stopped_ = true;
  record_kept_alert(false);
}

void Judgement::end_cancelled() {
  stopped_ = false;
  ending_ = false;
  clear_kept_alert();
  if (held_end_) {
    const std::uint64_t since = *held_end_;
    held_end_.reset();
    raise_alert(since, quiet_for(read_report()));
  }
}

void Judgement::exit_begins() {
  child_ended_ = true;
  cells_->ended.store(true);
  starting_ = false;
  starting_deadline_.reset();
  cells_->starting.store(false);
  turn_.reset();
  aside_.reset();
  if (recheck_) {
    recheck_.reset();
    run_recheck(read_report());
  }
  if (unread_) {
    if (stopped_) record_kept_alert(true);
    clear_alert(false);
  }
}

void Judgement::exit_ends() {
  last_ = Activity::Dead;
  out_.set_activity(Activity::Dead);
  session::set_waiting(*cells_, false);
  out_.publish_event(session::event_text::status(id_, Activity::Dead, false));
  out_.signal();
}

}  // namespace ombrel_runner::attention
