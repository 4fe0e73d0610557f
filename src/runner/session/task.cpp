// The session task: its start, its wait loop over nine branches, the
// commands, and its end.
//
// The loop never races receives against each other (a value taken by a
// losing branch would be lost): each pass looks at the enabled sources with
// non-waiting receives, in an order that starts at a random branch, and
// runs the first that is ready; when none is, it waits on the session's
// doorbell, which every source rings after putting something in, or on the
// earliest deadline.
#include <random>

#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.hpp"
#include "runner/log.hpp"
#include "runner/session/event_text.hpp"
#include "runner/session/session.hpp"
#include "runner/session/typed.hpp"

namespace ombrel_runner::session {

namespace asio = boost::asio;

namespace {
attention::Setup judgement_setup(const TaskInputs& in) {
  attention::Setup setup;
  setup.starting = in.starting;
  setup.starting_period = in.options.starting_period;
  setup.from_output = in.activity_from_output;
  if (in.options.carries_alert()) {
    setup.alert_since = static_cast<std::uint64_t>(in.options.alert_since);
    setup.alert_quiet = in.options.alert_quiet;
  }
  return setup;
}
}  // namespace

Session::Session(TaskInputs in)
    : id(in.id),
      id_hex(in.id.simple()),
      ring(ring::kRingBudget),
      vt(in.start_size.cols, in.start_size.rows),
      graphics(in.id, in.pictures),
      output(std::move(in.pty.output)),
      control(std::move(in.pty.control)),
      signals(std::move(in.pty.signals)),
      exit_watch(std::move(in.pty.exit)),
      bell(std::move(in.pty.bell)),
      ends(std::move(in.ends)),
      cells(std::move(in.cells)),
      changes(std::move(in.changes)),
      events(std::move(in.events)),
      judge(*this, cells, in.id, judgement_setup(in)) {
  vt.label = id_hex;
  last_input = Clock::now() - std::chrono::hours(1);
  if (auto folder = diag::RAW_DUMP.dir()) dump = diag::RawDump::open(*folder, id_hex);
}

Session::~Session() {
  // The dump is flushed and closed by its own end; the pictures go first.
  dump.reset();
  graphics::forget_pictures(id);
}

void Session::set_activity(Activity a) { ends.activity.send(a); }

Activity Session::activity() const { return ends.activity.get(); }

asio::awaitable<void> Session::input(std::string bytes) {
  last_input = Clock::now();
  const bool interrupt_key = bytes.size() == 1 && (bytes[0] == 0x1b || bytes[0] == 0x03);
  judge.input(typed::by_the_user(bytes), interrupt_key);
  // Input waits for the program apart from this loop, in the control
  // queue; a program that stopped reading gets no more than the budget, and
  // what comes beyond it is dropped and counted, so the session goes on
  // serving its views and commands.
  if (control.backlog() >= kInputBacklog) {
    if (dropped.frames == 0)
      log::warn(log::kSession, "the program is not reading its input — dropping input",
                {{"session", id_hex}, {"waiting_bytes", control.backlog()}});
    ++dropped.frames;
    dropped.bytes += bytes.size();
    co_return;
  }
  if (dropped.frames != 0) {
    log::warn(log::kSession, "input dropped while the program was not reading it",
              {{"session", id_hex}, {"frames", dropped.frames}, {"bytes", dropped.bytes}});
    dropped = {};
  }
  pty::PtyControl message = pty::Write{std::move(bytes)};
  co_await control.send(std::move(message));
}

asio::awaitable<void> Session::command(SessionCommand c) {
  if (auto* a = std::get_if<cmd::Attach>(&c)) {
    co_await attach(*a);
  } else if (auto* d = std::get_if<cmd::Detach>(&c)) {
    co_await detach(d->view_id);
  } else if (auto* in = std::get_if<cmd::Input>(&c)) {
    co_await input(std::move(in->bytes));
  } else if (auto* r = std::get_if<cmd::Resize>(&c)) {
    co_await resize(*r);
  } else if (auto* t = std::get_if<cmd::TurnReport>(&c)) {
    judge.turn_report(t->period, t->flag, t->verdict);
  } else if (auto* cs = std::get_if<cmd::ClaimSize>(&c)) {
    co_await claim_size(cs->view_id);
  } else if (std::holds_alternative<cmd::Seen>(c)) {
    judge.seen();
  } else if (auto* gs = std::get_if<cmd::GetSize>(&c)) {
    gs->reply.send(effective);
  } else if (auto* m = std::get_if<cmd::Mute>(&c)) {
    judge.mute(m->on);
  } else if (std::holds_alternative<cmd::Redraw>(c)) {
    co_await redraw();
  } else if (auto* rn = std::get_if<cmd::Rename>(&c)) {
    ends.user_name.send(rn->name);
    signal();
  } else if (auto* e = std::get_if<cmd::End>(&c)) {
    // The signals go to the child directly, never behind pending input.
    const bool delivered = signals && signals->terminate();
    if (delivered) judge.ending_begun();
    e->reply.send(delivered);
  } else if (std::holds_alternative<cmd::CancelEnd>(c)) {
    judge.end_cancelled();
    if (signals) signals->release();
  } else if (std::holds_alternative<cmd::Stop>(c)) {
    judge.stopped();
    if (signals) signals->kill();
  } else if (std::holds_alternative<cmd::Quit>(c)) {
    judge.ending_begun();
    if (signals) signals->kill_outright();
  }
}

asio::awaitable<void> Session::run() {
  std::minstd_rand rng(std::random_device{}());
  constexpr int kBranches = 9;
  while (true) {
    const auto now = Clock::now();
    const int first = static_cast<int>(rng() % kBranches);
    bool ran = false;
    for (int k = 0; k < kBranches && !ran; ++k) {
      switch ((first + k) % kBranches) {
        case 0:  // the starting deadline
          if (auto at = judge.starting_deadline(); at && *at <= now) {
            judge.end_starting();
            ran = true;
          }
          break;
        case 1:  // output
          if (output_open) {
            Chunk chunk;
            switch (output.poll(chunk)) {
              case pty::PtyOutput::Ready::Chunk:
                co_await on_chunk(std::move(chunk));
                // When more output waits, the views' forwarders, woken by the
                // chunk, go first: a program that writes without pause would
                // otherwise keep this task running while its views' queues
                // fill up unread. A lone chunk (an echo) needs no such turn:
                // the task soon waits on its bell, and the forwarders go on
                // then on this same thread, with no other thread woken.
                if (output.has_ready()) co_await asio::defer(asio::use_awaitable);
                ran = true;
                break;
              case pty::PtyOutput::Ready::Closed:
                on_output_end();
                check_cursor();
                ran = true;
                break;
              case pty::PtyOutput::Ready::Empty:
                break;
            }
          }
          break;
        case 2:  // the child's exit
          if (!exited) {
            auto status = exit_watch->get();
            if (status || exit_watch->closed()) {
              on_exit(status);
              ran = true;
            }
          }
          break;
        case 3:  // commands
          if (auto c = ends.commands.try_receive()) {
            co_await command(std::move(*c));
            ran = true;
          } else if (ends.commands.is_finished()) {
            co_return;
          }
          break;
        case 4:  // held synchronized output
          if (auto deadline = coalescer.hold_deadline(); deadline && *deadline <= now) {
            // Held output reaching the screen can change the cursor.
            if (auto held = coalescer.take_held()) {
              show(*held);
              check_cursor();
            }
            ran = true;
          }
          break;
        case 5:  // the redraw settle timer
          if (settle_at && *settle_at <= now) {
            co_await settle();
            ran = true;
          }
          break;
        case 6:  // the turn timer
          if (auto at = judge.turn_deadline(); at && *at <= now) {
            judge.turn_timer_fired();
            ran = true;
          }
          break;
        case 7:  // the unread re-check
          if (auto at = judge.recheck_deadline(); at && *at <= now) {
            judge.recheck_fired();
            ran = true;
          }
          break;
        case 8:  // the cursor's settled visibility
          if (cursor_timer && cursor_timer->start + kCursorSettle <= now) {
            const bool value = cursor_timer->value;
            cursor_timer.reset();
            if (value != cursor_visible) {
              cursor_visible = value;
              publish_event(event_text::cursor_visibility(id, value));
            }
            ran = true;
          }
          break;
      }
    }
    if (ran) continue;
    std::optional<Instant> deadline;
    auto earliest = [&](std::optional<Instant> t) {
      if (t && (!deadline || *t < *deadline)) deadline = t;
    };
    earliest(judge.starting_deadline());
    earliest(coalescer.hold_deadline());
    earliest(settle_at);
    earliest(judge.turn_deadline());
    earliest(judge.recheck_deadline());
    if (cursor_timer) earliest(cursor_timer->start + kCursorSettle);
    co_await bell->wait(deadline);
  }
}

asio::awaitable<void> run_session(TaskInputs inputs) {
  auto session = std::make_unique<Session>(std::move(inputs));
  co_await session->run();
}

}  // namespace ombrel_runner::session
