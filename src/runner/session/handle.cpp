/*
 * Implements the side of a session that other tasks hold. A SessionHandle reads and writes small
 * facts straight in the shared cells, and sends the rest as commands through the CommandLine,
 * which queues them and rings the session's bell. Commands that want an answer carry the sending
 * end of a oneshot, and the caller waits on the other end once the command is queued. new_handle
 * makes both sides together: the handle, and the TaskEnds with the command receiver and the watch
 * senders. The methods are const because they change what the handle points to, so copies of a
 * handle share one state.
 */
#include "runner/session/handle.hpp"

#include "common/time.hpp"
#include "runner/pty/ring_here.hpp"

namespace ombrel_runner::session {

namespace asio = boost::asio;

std::uint64_t epoch_ms_now() { return ombrel_config_common::epoch_ms_now(); }

// The enumerator's value is the index into the names, so both must keep the same order. A value
// past the table gives "unknown" instead of reading beyond it.
std::string_view activity_name(Activity a) {
  static constexpr std::string_view kNames[] = {"working", "active", "waiting", "running", "dead", "unknown"};
  const auto i = static_cast<std::size_t>(a);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

std::uint8_t command_number(const SessionCommand& command) {
  // The variant's order, with 12 and 13 left out.
  static constexpr std::uint8_t kNumbers[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 17};
  // Attach is the one command with two numbers: 1 when it carries a since, otherwise 0. That is
  // why the table goes from 0 to 2.
  if (const auto* a = std::get_if<cmd::Attach>(&command)) return a->since ? 1 : 0;
  // The table needs an entry for each alternative of the variant, in its order; index 11, for
  // example, gives 14.
  return kNumbers[command.index()];
}

asio::awaitable<bool> CommandLine::send(SessionCommand command) {
  // Without a round through the executor when there is a slot now. Input
  // then lets the session take it on this very thread when its strand is
  // free: a keystroke reaches the pseudo-terminal's control thread with no
  // other thread woken on the way. The senders of input hold nothing the
  // session takes.
  const bool input = std::holds_alternative<cmd::Input>(command);
  switch (tx_.try_send(std::move(command))) {
    case async::TrySend::sent:
      if (input) {
        // The guard has to exist before the ring and lasts only for this branch, so other commands
        // ring without it.
        RingHere here;
        bell_->ring();
      } else {
        bell_->ring();
      }
      co_return true;
    case async::TrySend::closed: co_return false;
    case async::TrySend::full: break;
  }
  // With the queue full, the caller is suspended here until the command is taken or the queue
  // closes. This relies on try_send leaving the command untouched when it answers full. The bell
  // follows the send, so the session finds the command when it wakes.
  const bool sent = co_await tx_.send(std::move(command));
  if (sent) bell_->ring();
  co_return sent;
}

// --- accessors --------------------------------------------------------------

namespace {
// A time later than now counts as zero, so the callers never work with a negative duration.
std::chrono::nanoseconds since(MonoTime then) {
  const auto d = MonoClock::now() - then;
  return d.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}
}  // namespace

std::string SessionHandle::agent_name() const {
  std::lock_guard lock(cells->agent_name_mutex);
  return cells->agent_name;
}

void SessionHandle::set_agent_name(std::string_view name) const {
  std::lock_guard lock(cells->agent_name_mutex);
  if (cells->agent_name != name) cells->agent_name = name;
}

std::optional<ombrel_connector::wire::State> SessionHandle::agent_report() const {
  std::lock_guard lock(cells->agent_report_mutex);
  if (!cells->agent_report) return std::nullopt;
  return cells->agent_report->state;
}

// State and agent session id are copied under one lock, so both come from the same report.
std::optional<LinkReport> SessionHandle::link_report() const {
  std::lock_guard lock(cells->agent_report_mutex);
  if (!cells->agent_report) return std::nullopt;
  return LinkReport{cells->agent_report->state, cells->agent_report->agent_session_id};
}

void SessionHandle::set_agent_report(std::optional<ombrel_connector::wire::State> report,
                                     std::string agent_session_id) const {
  std::lock_guard lock(cells->agent_report_mutex);
  // A report replaces the earlier one whole, with a new time of arrival. Without a report the cell
  // is emptied and the agent session id passed in is ignored.
  if (report)
    cells->agent_report = AgentReport{std::move(*report), std::move(agent_session_id), MonoClock::now()};
  else
    cells->agent_report.reset();
}

bool SessionHandle::is_compacting() const {
  std::lock_guard lock(cells->agent_report_mutex);
  return cells->agent_report && cells->agent_report->state.phase == "compacting";
}

std::optional<std::uint8_t> SessionHandle::compact_at() const {
  std::lock_guard lock(cells->compact_at_mutex);
  return cells->compact_at;
}

void SessionHandle::set_compact_at(bool present, std::uint8_t percent) const {
  std::lock_guard lock(cells->compact_at_mutex);
  // A percentage of 100 or more is treated like an absent one: 99 is kept, 100 clears the cell.
  if (present && percent < 100)
    cells->compact_at = percent;
  else
    cells->compact_at.reset();
}

std::uint8_t SessionHandle::mail() const {
  std::lock_guard lock(cells->mail_mutex);
  return cells->mail;
}

void SessionHandle::set_mail(std::uint8_t value) const {
  std::lock_guard lock(cells->mail_mutex);
  cells->mail = value;
}

std::string SessionHandle::user_name() const { return cells->user_name.get(); }
std::string SessionHandle::title() const { return cells->title.get(); }
Activity SessionHandle::activity() const { return cells->activity.get(); }

KeptAlert SessionHandle::kept_alert() const {
  // A live alert wins over the kept one. Zero means there is none, and only then is the kept alert
  // read under its mutex.
  const auto live = cells->alert_since.load();
  if (live != 0) return {live, cells->alert_quiet.load()};
  std::lock_guard lock(cells->kept_alert_mutex);
  return cells->kept_alert;
}

// The quiet time is checked and the plan stored under the lock that note_input takes, so input
// cannot slip in between. With min_quiet at 30 s and the last input 10 s ago this gives false and
// leaves an earlier plan as it was; otherwise the new plan replaces it.
bool SessionHandle::plan_restart(std::string why, std::chrono::nanoseconds delay,
                                 std::chrono::nanoseconds min_quiet) const {
  std::lock_guard lock(cells->restart_mutex);
  const auto now = MonoClock::now();
  const auto quiet = since(cells->restart.last_input);
  if (quiet < min_quiet) return false;
  cells->restart.plan = RestartPlan{now, std::move(why), delay};
  return true;
}

// Gives true only if there was a plan to take away.
bool SessionHandle::unplan_restart() const {
  std::lock_guard lock(cells->restart_mutex);
  return std::exchange(cells->restart.plan, std::nullopt).has_value();
}

std::optional<std::pair<std::string, std::chrono::nanoseconds>> SessionHandle::restart_planned() const {
  std::optional<RestartPlan> plan;
  {
    std::lock_guard lock(cells->restart_mutex);
    plan = cells->restart.plan;
  }
  if (!plan) return std::nullopt;
  const auto elapsed = since(plan->planned_at);
  // What is left of the delay, never below zero: a delay of 60 s planned 45 s ago leaves 15 s.
  // Once it has run out the answer stays at zero, as reading does not remove the plan.
  const auto left = elapsed >= plan->delay ? std::chrono::nanoseconds(0) : plan->delay - elapsed;
  return std::pair{plan->why, left};
}

void SessionHandle::put_restart_off(std::vector<std::string> plugins) const {
  std::lock_guard lock(cells->restart_mutex);
  // Putting off drops the current plan too, and the list replaces the one remembered before.
  cells->restart.plan.reset();
  cells->restart.put_off = std::move(plugins);
}

bool SessionHandle::restart_put_off(const std::vector<std::string>& plugins) const {
  std::lock_guard lock(cells->restart_mutex);
  // Compares the whole list, order included: {a, b} put off does not match {b, a} or {a}.
  return cells->restart.put_off && *cells->restart.put_off == plugins;
}

void SessionHandle::restarted_by_runner(std::string why) const {
  std::lock_guard lock(cells->restart_mutex);
  // Stored as epoch milliseconds, unlike the monotonic times beside it, and kept until the next
  // note_input.
  cells->restart.restarted = std::pair{epoch_ms_now(), std::move(why)};
}

std::optional<std::pair<std::uint64_t, std::string>> SessionHandle::restarted_by_itself() const {
  std::lock_guard lock(cells->restart_mutex);
  return cells->restart.restarted;
}

std::optional<std::chrono::nanoseconds> SessionHandle::waited() const {
  std::lock_guard lock(cells->restart_mutex);
  if (!cells->restart.waiting_since) return std::nullopt;
  return since(*cells->restart.waiting_since);
}

std::chrono::nanoseconds SessionHandle::no_input() const {
  std::lock_guard lock(cells->restart_mutex);
  return since(cells->restart.last_input);
}

// Input starts the quiet time over, drops a planned restart and forgets the one already made; the
// list put off stays. The result tells the caller whether a plan or a restart was cleared.
bool note_input(SessionCells& cells) {
  std::lock_guard lock(cells.restart_mutex);
  cells.restart.last_input = MonoClock::now();
  const bool cleared = cells.restart.plan.has_value() || cells.restart.restarted.has_value();
  cells.restart.plan.reset();
  cells.restart.restarted.reset();
  return cleared;
}

void set_waiting(SessionCells& cells, bool waiting) {
  std::lock_guard lock(cells.restart_mutex);
  // Passing true again starts the count over, so waited measures from the latest such call.
  if (waiting)
    cells.restart.waiting_since = MonoClock::now();
  else
    cells.restart.waiting_since.reset();
}

std::pair<SessionHandle, TaskEnds> new_handle(SessionId id, std::shared_ptr<Doorbell> bell, Activity initial) {
  auto [tx, rx] = async::make_queue<SessionCommand>(kCommandSlots);
  auto [name_tx, name_rx] = async::make_watch<std::string>(std::string());
  auto [title_tx, title_rx] = async::make_watch<std::string>(std::string());
  auto [activity_tx, activity_rx] = async::make_watch<Activity>(initial);
  SessionHandle handle;
  handle.session_id = id;
  handle.cells = std::make_shared<SessionCells>();
  handle.cells->user_name = std::move(name_rx);
  handle.cells->title = std::move(title_rx);
  handle.cells->activity = std::move(activity_rx);
  // Creation counts as input, so plan_restart refuses a new session until min_quiet has passed.
  handle.cells->restart.last_input = MonoClock::now();
  handle.commands = std::make_shared<CommandLine>(std::move(tx), std::move(bell));
  handle.started_at_ms = epoch_ms_now();
  return {std::move(handle), TaskEnds{std::move(rx), std::move(name_tx), std::move(title_tx), std::move(activity_tx)}};
}

// --- senders ----------------------------------------------------------------
// Each builds its command in a named local before handing it on: values
// passed straight into a coroutine call are not safe with this compiler.

asio::awaitable<std::optional<AttachAnswer>> SessionHandle::attach(cmd::Attach command) const {
  // The reply end travels inside the command and the session answers through it. The result is
  // empty when the command could not be queued or no answer came.
  auto [tx, rx] = async::make_oneshot<AttachAnswer>();
  command.reply = std::move(tx);
  SessionCommand c = std::move(command);
  if (!co_await commands->send(std::move(c))) co_return std::nullopt;
  co_return co_await rx.receive();
}

// Returns once the command is queued, without waiting for the session to act. A closed queue goes
// unnoticed, as the result of send is dropped; the other senders without a result do the same.
asio::awaitable<void> SessionHandle::detach(ViewId view) const {
  SessionCommand c = cmd::Detach{view};
  co_await commands->send(std::move(c));
}

asio::awaitable<void> SessionHandle::input(std::string bytes) const {
  SessionCommand c = cmd::Input{std::move(bytes)};
  co_await commands->send(std::move(c));
}

asio::awaitable<void> SessionHandle::resize(ViewId view, std::uint16_t cols, std::uint16_t rows,
                                            std::uint8_t mode) const {
  SessionCommand c = cmd::Resize{view, cols, rows, mode};
  co_await commands->send(std::move(c));
}

asio::awaitable<void> SessionHandle::turn_report(std::chrono::nanoseconds period, std::uint8_t flag,
                                                 std::uint8_t verdict) const {
  SessionCommand c = cmd::TurnReport{period, flag, verdict};
  co_await commands->send(std::move(c));
}

asio::awaitable<void> SessionHandle::claim_size(ViewId view) const {
  SessionCommand c = cmd::ClaimSize{view};
  co_await commands->send(std::move(c));
}

asio::awaitable<void> SessionHandle::seen() const {
  SessionCommand c = cmd::Seen{};
  co_await commands->send(std::move(c));
}

asio::awaitable<std::optional<Size>> SessionHandle::size() const {
  auto [tx, rx] = async::make_oneshot<Size>();
  SessionCommand c = cmd::GetSize{std::move(tx)};
  if (!co_await commands->send(std::move(c))) co_return std::nullopt;
  co_return co_await rx.receive();
}

asio::awaitable<void> SessionHandle::mute(bool on) const {
  SessionCommand c = cmd::Mute{on};
  co_await commands->send(std::move(c));
}

asio::awaitable<void> SessionHandle::redraw() const {
  SessionCommand c = cmd::Redraw{};
  co_await commands->send(std::move(c));
}

asio::awaitable<void> SessionHandle::rename(std::string name) const {
  SessionCommand c = cmd::Rename{std::move(name)};
  co_await commands->send(std::move(c));
}

// False covers three cases: the queue was closed, no answer came, or the session answered false.
asio::awaitable<bool> SessionHandle::end_and_wait() const {
  auto [tx, rx] = async::make_oneshot<bool>();
  SessionCommand c = cmd::End{std::move(tx)};
  if (!co_await commands->send(std::move(c))) co_return false;
  auto answer = co_await rx.receive();
  co_return answer.value_or(false);
}

asio::awaitable<void> SessionHandle::cancel_end() const {
  SessionCommand c = cmd::CancelEnd{};
  co_await commands->send(std::move(c));
}

asio::awaitable<void> SessionHandle::stop() const {
  SessionCommand c = cmd::Stop{};
  co_await commands->send(std::move(c));
}

// True means only that the command was queued, not that the session has quit.
asio::awaitable<bool> SessionHandle::quit() const {
  SessionCommand c = cmd::Quit{};
  co_return co_await commands->send(std::move(c));
}

}  // namespace ombrel_runner::session
