#include "runner/session/attention.hpp"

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

Step step(std::optional<Activity> last, Activity next, const Context& ctx, bool unread) {
  Step s;
  const bool was_waiting = last == Activity::Waiting;
  switch (next) {
    case Activity::Working: s.kind = Kind::Work; break;
    case Activity::Active: s.kind = Kind::Activity; break;
    case Activity::Running: s.kind = Kind::Running; break;
    case Activity::Dead: s.kind = Kind::Ended; break;
    case Activity::Unknown: s.kind = Kind::Unknown; break;
    case Activity::Waiting:
      if (ctx.starting && !ctx.starting_duration)
        s.kind = Kind::Starting;
      else if (ctx.starting_duration && (ctx.starting || ctx.early))
        s.kind = Kind::Restoring;
      else if (ctx.ending)
        s.kind = Kind::Ending;
      else if (ctx.muted)
        s.kind = Kind::Muted;
      else if (ctx.interrupted)
        s.kind = Kind::UserInterrupt;
      else if (ctx.bridge_turn)
        s.kind = Kind::RemoteEnded;
      else
        s.kind = Kind::TurnEnded;
      break;
  }
  if (next == Activity::Waiting) {
    if (was_waiting) return s;
    if (unread) {
      s.waiting_check = s.kind == Kind::Starting;
      return s;
    }
    s.arm_short = s.kind == Kind::TurnEnded;
    s.arm_long = s.kind == Kind::RemoteEnded;
    s.waiting_check = s.kind == Kind::Starting;
    return s;
  }
  if (was_waiting) {
    s.leaves_waiting = 1;
    if (next == Activity::Dead || next == Activity::Unknown) {
      s.clear_unread = 1;
    } else if (ctx.report) {
      s.recheck = 1;
    } else {
      s.clear_unread = 1;
    }
  }
  s.working = next == Activity::Working;
  return s;
}

namespace {

Activity activity_of(std::uint8_t v) { return v <= 5 ? static_cast<Activity>(v) : Activity::Unknown; }

// Rule X: a bell waits; background work with a monitor that says "waiting"
// keeps the session working; otherwise the monitor's word holds.
Decision rule_x(const Inputs& in, std::uint8_t poll) {
  if (in.bell_waiting) return {true, false, poll, Activity::Waiting};
  if (in.background && poll == 2) return {false, true, poll, Activity::Working};
  return {false, false, poll, activity_of(poll)};
}

Decision as_idle(const Inputs& in, std::uint8_t poll) {
  if (in.bell_waiting) return {true, false, poll, Activity::Waiting};
  if (in.background) return {false, true, poll, Activity::Working};
  return {false, false, poll, Activity::Waiting};
}

}  // namespace

Decision decide(const Inputs& in) {
  const std::uint8_t poll = in.from_output && in.early && in.verdict == 0 ? 3 : in.verdict;
  switch (in.title) {
    case Glyph::Working:
      return {false, false, poll, Activity::Working};
    case Glyph::Idle:
      return as_idle(in, poll);
    case Glyph::Unknown:
      break;
  }
  if (in.from_output) {
    if (poll == 0) return {false, false, 0, Activity::Working};
    if (in.active) {
      if (in.bell_waiting) return {true, false, poll, Activity::Waiting};
      return {false, false, poll, Activity::Active};
    }
    return rule_x(in, poll);
  }
  if (poll == 0) return as_idle(in, poll);
  return rule_x(in, poll);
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
  if (flag_one_) return true;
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
  deferred_by_flag_ = false;
  const bool bridge = bridge_turn(r);
  arm_turn(bridge ? kTurnLong : kTurnShort, out_.epoch_ms(), bridge);
}

void Judgement::transition(Activity to, const Report& r) {
  if (to == Activity::Waiting && recheck_) {
    recheck_.reset();
    run_recheck(r);
  }
  const Context ctx{starting_, starting_duration_, early_,     ending_, muted_, interrupted(),
                    r.present, bridge_turn(r)};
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
}

void Judgement::apply(const Step& s, Activity to, const Report& r) {
  // 1.
  waiting_check_ = s.waiting_check != 0;
  if (s.kind == Kind::UserInterrupt) {
    deferred_ = true;
    deferred_by_flag_ = flag_one_;
  } else {
    deferred_ = false;
    deferred_by_flag_ = false;
  }
  // 2.
  if (s.working) early_ = false;
  // 3. Leaving "waiting" for a turn that began after it sets the turn mark.
  if (to == Activity::Waiting) {
    waiting_since_ = out_.epoch_ms();
  } else if (s.leaves_waiting) {
    const bool working_turn = r.turn_at && r.working;
    if (!working_turn || *r.turn_at >= as_ms(waiting_since_)) {
      turn_mark_ = waiting_since_;
      armed_at_mark_ = turn_.has_value();
    }
  }
  // 4.
  if ((s.arm_short || s.arm_long) && (!turn_ || !restored_)) {
    arm_turn(s.arm_long ? kTurnLong : kTurnShort, waiting_since_, s.arm_long != 0);
  } else if (s.leaves_waiting) {
    auto was = std::exchange(turn_, std::nullopt);
    if (was && r.present) {
      aside_ = was;
      if (!recheck_) recheck_ = out_.now() + kRecheck;
    } else {
      aside_.reset();
    }
  }
  // 5.
  if (s.clear_unread && unread_)
    clear_alert(true);
  else if (s.recheck && unread_)
    recheck_ = out_.now() + kRecheck;
}

void Judgement::held_for_background() {
  if (diag::STATE_LOG.active()) log::info(log::kSession, "state: held for the background", {{"session", id_hex_}});
  last_ = Activity::Working;
  out_.set_activity(Activity::Working);
  session::set_waiting(*cells_, false);
  out_.publish_event(session::event_text::status(id_, Activity::Working, starting_));
  turn_.reset();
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
  // 1.
  period_ = period;
  flag_one_ = flag == 1;
  const Report r = read_report();
  // 2. The monitor saw the interrupted agent finish after all.
  if (flag == 2 && deferred_ && deferred_by_flag_ && last_ == Activity::Waiting) {
    deferred_by_flag_ = false;
    interrupt_.reset();
    raise_deferred(r);
  }
  // 3.
  if (child_ended_) {
    flag_one_ = false;
    return;
  }
  // 4.
  const bool hold_now = hold();
  if (hold_now && !hold_seen_) {
    interrupt_.reset();
    raise_deferred(r);
  }
  hold_seen_ = hold_now;
  // 5.
  const auto now = out_.now();
  if (early_ && early_end_ <= now) early_ = false;
  // 6.
  Inputs in;
  in.from_output = from_output_;
  in.active = last_output_ && now - *last_output_ < kActiveWindow;
  in.early = early_;
  in.bell_waiting = bell_waiting_;
  in.background = r.background && !hold_now;
  in.title = glyph_;
  in.verdict = verdict;
  const Decision d = decide(in);
  // 7.
  bell_waiting_ = d.bell_waiting;
  if (diag::STATE_LOG.active())
    log::info(log::kSession, "state: tick",
              {{"session", id_hex_},
               {"poll", Bare{std::string(log_name(activity_of(d.poll)))}},
               {"title", Bare{std::string(glyph_name(glyph_))}},
               {"active", in.active},
               {"activity_from_output", from_output_},
               {"bell_waiting", bell_waiting_},
               {"background", in.background},
               {"starting", starting_},
               {"last", Bare{last_name(last_)}},
               {"decided", Bare{std::string(log_name(d.decided))}}});
  // 8.
  if (d.held && last_ == Activity::Waiting) {
    held_for_background();
  } else if (d.decided != last_) {
    transition(d.decided, r);
    if (d.decided == Activity::Waiting && last_report_held_) restored_ = true;
  }
  // 9.
  last_report_held_ = d.held;
  // 10.
  if (starting_ && !starting_duration_ && from_output_ && verdict == 0) end_starting();
  // 11. The monitor holds the turn: a quiet alert becomes a loud one.
  if (unread_ && quiet_ && hold_now) {
    quiet_ = false;
    cells_->alert_quiet.store(false);
    out_.publish_event(session::unread_event(id_, unread_since_, false));
    out_.signal();
  }
  // 12.
  if (glyph_ == Glyph::Idle) early_ = false;
  // 13.
  flag_one_ = false;
}

// --- timers -------------------------------------------------------------------

void Judgement::end_starting() {
  if (!starting_) return;
  starting_ = false;
  starting_deadline_.reset();
  cells_->starting.store(false);
  const Activity shown = out_.activity();
  out_.publish_event(session::event_text::status(id_, shown, false));
  if (shown == Activity::Waiting && waiting_check_ && !unread_ && !muted_ && !ending_ && !turn_) {
    const bool bridge = bridge_turn(read_report());
    arm_turn(bridge ? kTurnLong : kTurnShort, waiting_since_, bridge);
  }
  waiting_check_ = false;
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
  // 1. Output right after "waiting" clears the alert unless someone other
  // than the user began the new turn, or a compaction explains the output.
  if (unread_ && !compaction_explains(r) &&
      !new_turn_by(r, {TurnBy::Peer, TurnBy::Bus, TurnBy::Plugin, TurnBy::Task}))
    clear_alert(true);
  // 2. A turn end set aside for that output comes back when a compaction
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
    waiting_check_ = false;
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
  waiting_check_ = false;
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
