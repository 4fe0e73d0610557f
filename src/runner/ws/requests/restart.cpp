/*
 * Replaces a session by a newly started one, either after ending its running program
 * (restart_session) or when that has already ended (resume_session). Both resolve the launch
 * again, claim the conversation, spawn, copy the old values with prepare and exchange the map
 * entries in swap_in. Other tasks can run during the waits between these steps, so the stop gate
 * is asked again under the map's lock. A new session that finds no place in the map is ended by
 * end_unplaced. The client's request runs restart_session in a detached task that also sends the
 * reply.
 */
#include "runner/ws/requests/restart.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/watched.hpp"
#include "common/debug_form.hpp"
#include "runner/bus/bus.hpp"
#include "runner/log.hpp"
#include "runner/launch/resume_guard.hpp"
#include "runner/state/shutdown_grace.hpp"
#include "runner/transfer/root.hpp"
#include "runner/within.hpp"
#include "runner/ws/conn.hpp"
#include "runner/ws/lists.hpp"
#include "runner/ws/requests/resume_check.hpp"
#include "runner/ws/requests/start.hpp"

namespace debug = ombrel_config_common::debug;

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using ombrel_proto::Reply;

namespace {

// How long one command to a session is awaited, how long a stopped program may take to end, and
// the pause between two looks at its ended flag.
constexpr auto kCommandLimit = 1s;
constexpr auto kAfterStop = 5000ms;
constexpr auto kLook = 25ms;

// Copies of a handle share their cells, so a copy taken before the wait still sees the program
// end.
bool ended(const session::SessionHandle& h) { return h.cells->ended.load(); }

// Ends the old program: the end request and the grace for a type that keeps
// its own history, then the stop and 5 s; a stop that did not end it is
// taken back unless the runner stops. True when the program ended.
asio::awaitable<bool> end_old(const state::RunnerState& state, const session::SessionHandle& old, bool own_history) {
  // Without a history of its own, a program that will not end takes at most about 7 s here: 1 s
  // for the stop command, 5 s of waiting and 1 s for taking the stop back.
  if (ended(old)) co_return true;
  if (own_history) {
    auto acknowledged = co_await within(old.end_and_wait(), kCommandLimit);
    // The outer value is missing when the limit passed, and the inner one says whether the end
    // request was accepted. Unless both hold there is nothing to wait for, and the stop follows at
    // once.
    if (acknowledged && *acknowledged) {
      const auto grace = shutdown_grace::grace_for(static_cast<std::int64_t>(old.started_at_ms),
                                                   static_cast<std::int64_t>(session::epoch_ms_now()));
      if (co_await sleep_for(old, grace)) co_return true;
    }
  }
  if (!ended(old)) {
    co_await within_void(old.stop(), kCommandLimit);
    if (co_await sleep_for(old, kAfterStop)) co_return true;
  }
  if (!ended(old) && !state.stop_gate.stopping()) co_await within_void(old.cancel_end(), kCommandLimit);
  // Reads the flag once more, so a program that ended while the stop was being taken back still
  // counts as ended.
  co_return ended(old);
}

// Whether the type keeps its own conversation history; a type no longer in
// the catalog counts as keeping one.
bool keeps_own_history(const std::vector<config::SessionTypeDef>& types, std::string_view type_id) {
  const auto t = std::ranges::find_if(types, [&](const config::SessionTypeDef& d) { return d.id == type_id; });
  return t == types.end() || config::has_own_session_history(*t);
}

// The values the new session takes over before anyone sees it.
void prepare(session::SessionHandle& fresh, const session::SessionHandle& old, const Relaunch& relaunch) {
  fresh.session_type = old.session_type;
  fresh.params = old.params;
  // A resumed launch goes on with the old conversation; otherwise the session takes the one that
  // the new launch brought, if any.
  fresh.conversation = relaunch.resumed ? old.conversation : relaunch.conversation;
  fresh.further_text = relaunch.label;
}

// Done means the new session has taken the old one's place. Stopping and Gone both leave the map
// as it was, and the caller must then end the new program.
enum class Swap : std::uint8_t { Done, Stopping, Gone };

// Puts the new session in the old one's place under the map's lock.
asio::awaitable<Swap> swap_in(const state::RunnerState& state, const session::SessionHandle& old, Started& started,
                              bool carry_settings) {
  auto lock = co_await state.sessions->mutex.lock();
  // Asked under the lock, so a runner stop that began during the spawn keeps the new session out
  // of the map.
  if (state.stop_gate.stopping()) co_return Swap::Stopping;
  auto it = state.sessions->map.find(old.session_id);
  if (it == state.sessions->map.end()) co_return Swap::Gone;
  state.sessions->map.erase(it);
  // Read from the old session only now, so that changes made to these settings while the restart
  // was under way are carried over too. An unset compact value is passed as false with 0.
  if (carry_settings) {
    const auto compact = old.compact_at();
    started.handle.set_compact_at(compact.has_value(), compact.value_or(0));
    started.handle.set_mail(old.mail());
  }
  const session::SessionId id = started.handle.session_id;
  state.sessions->map.insert_or_assign(id, started.handle);
  co_return Swap::Done;
}

// The new session is in no map, so nobody else could find it to end it. Either command is awaited
// for 1 s at most.
asio::awaitable<void> end_unplaced(const session::SessionHandle& fresh, Swap swap) {
  if (swap == Swap::Stopping) {
    co_await within(fresh.quit(), kCommandLimit);
  } else {
    co_await within_void(fresh.stop(), kCommandLimit);
  }
}

}  // namespace

asio::awaitable<bool> sleep_for(const session::SessionHandle& handle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The flag is looked at before the clock, so a program that ended just as the limit passed still
  // gives true, and a limit of zero gives one look.
  while (!ended(handle)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return false;
    // The last pause is cut to the time left: a limit of 60 ms sleeps 25, 25 and 10 ms.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kLook, until - now));
    // as_tuple hands a timer error back as a value instead of throwing, and the loop simply looks
    // again.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

// The order decides what a refusal costs. Up to the announcement the old program is untouched and
// a refusal leaves it running; once end_old has succeeded, a failure means the session has ended
// without a successor.
asio::awaitable<std::expected<session::SessionId, NotRestarted>> restart_session(const state::RunnerState& state,
                                                                                 const config::Grants& grants,
                                                                                 session::SessionId id,
                                                                                 const AutoRestartWatch* watch) {
  using Kind = NotRestarted::Kind;
  // Look the session up and take its restarting flag.
  std::optional<session::SessionHandle> found;
  {
    auto lock = co_await state.sessions->mutex.lock();
    auto it = state.sessions->map.find(id);
    if (it == state.sessions->map.end()) co_return std::unexpected(NotRestarted::of(Kind::Unknown));
    if (state.stop_gate.updating()) co_return std::unexpected(NotRestarted::of(Kind::Updating));
    // The exchange makes test and set one step: of two restarts the first reads false and goes on,
    // the second reads true and is refused. It comes after the other refusals because ClearFlag
    // does not exist yet and they would leave the flag set.
    if (it->second.cells->restarting.exchange(true)) co_return std::unexpected(NotRestarted::of(Kind::Busy));
    found = it->second;
  }
  const session::SessionHandle old = std::move(*found);
  // Holds the cells themselves, so the flag can be cleared after the old map entry has been
  // erased.
  struct ClearFlag {
    std::shared_ptr<session::SessionCells> cells;
    ~ClearFlag() { cells->restarting.store(false); }
  } clear_flag{old.cells};

  // The old session's values and the new launch.
  const std::string prior = old.conversation.value_or("");
  const std::string cwd = old.cwd.value_or("");
  const auto types = state.session_types->load();
  auto catalog = config::catalog_for_grants(*types, grants);
  // Resolved before anything is ended, so a session type that can no longer be launched does not
  // cost the user the running program.
  auto relaunch = co_await resolve_again(state, std::move(catalog), old.session_type, prior, cwd, old.params,
                                         default_cwd_text(state));
  if (!relaunch) co_return std::unexpected(NotRestarted::unfit(relaunch.error().message()));

  // Whether the agent keeps its own history.
  const bool own_history = keeps_own_history(*types, old.session_type);

  // The automatic restart looks once more.
  if (watch) {
    if (watch->runner_stops && watch->runner_stops()) co_return std::unexpected(NotRestarted::taken(auto_restart::Hold::of(auto_restart::Hold::Kind::Stopping)));
    if (watch->verdict) {
      auto hold = co_await watch->verdict(old);
      if (hold) co_return std::unexpected(NotRestarted::taken(std::move(*hold)));
    }
  }

  // Announce. The bus keeps the session's mailbox from now on, before the
  // old program goes: a mailbox seen offline while the program ends must
  // not be taken for a session that is gone.
  old.unplan_restart();
  publish_change(state, 0);
  if (state.bus) state.bus->restarting(id);

  // End the old program.
  if (!co_await end_old(state, old, own_history)) {
    log::warn(kConnTarget, "restart: the session's process did not end; nothing was started",
              {{"session_id", debug::shown(debug::SessionIdOf{id})}});
    co_return std::unexpected(NotRestarted::of(Kind::StillRunning));
  }

  // Nothing else may hold the conversation.
  const bool codex = old.agent && *old.agent == "codex";
  auto checked = co_await resume_refusal(state, prior, codex, false, id);
  if (!checked) {
    log_resume_refused(prior, checked.error());
    co_return std::unexpected(NotRestarted::ended(resume_guard::full(checked.error())));
  }
  // Kept in a local until the function returns, so the claim spans the spawn and the swap.
  ConversationClaim claim = std::move(*checked);

  // The start.
  if (state.stop_gate.stopping()) co_return std::unexpected(NotRestarted::ended(std::string(kNotStartedAgain)));
  session::StartOptions options;
  // Only a resumed conversation gets the resume window; other launches keep the default starting
  // period.
  if (relaunch->resumed) options.starting_period = session::kResumeWindow;
  auto started = co_await spawn_on_bus(relaunch->launch, old.session_type, options, state);
  if (!started) {
    if (started.error().kind == NotStarted::Kind::Stopping)
      co_return std::unexpected(NotRestarted::ended(std::string(kNotStartedAgain)));
    co_return std::unexpected(NotRestarted::ended(started.error().to_string()));
  }

  // The new handle.
  prepare(started->handle, old, *relaunch);
  // Marked before the swap, so the session already carries the mark when it can first be found in
  // the map.
  if (watch) started->handle.restarted_by_runner("plugins");

  // The swap.
  const Swap swap = co_await swap_in(state, old, *started, true);
  if (swap != Swap::Done) {
    co_await end_unplaced(started->handle, swap);
    if (swap == Swap::Stopping) co_return std::unexpected(NotRestarted::ended(std::string(kNotStartedAgain)));
    co_return std::unexpected(NotRestarted::of(Kind::Unknown));
  }
  // Only after a completed swap, when the old id no longer has a map entry.
  transfer::remove_session_dir(state.transfer, id);
  co_return started->handle.session_id;
}

// With no program to end, the conversation is claimed first and the launch resolved after it. The
// old entry stays in the map until the swap, so a refusal or failed spawn leaves it in place for
// another try.
asio::awaitable<std::expected<session::SessionId, std::string>> resume_session(const state::RunnerState& state,
                                                                               const config::Grants& grants,
                                                                               session::SessionHandle old) {
  const std::string prior = old.conversation.value_or("");
  const bool codex = old.agent && *old.agent == "codex";
  auto checked = co_await resume_refusal(state, prior, codex, false, old.session_id);
  if (!checked) {
    log_resume_refused(prior, checked.error());
    co_return std::unexpected(resume_guard::full(checked.error()));
  }
  ConversationClaim claim = std::move(*checked);

  auto catalog = config::catalog_for_grants(*state.session_types->load(), grants);
  auto relaunch = co_await resolve_again(state, std::move(catalog), old.session_type, prior, old.cwd.value_or(""),
                                         old.params, default_cwd_text(state));
  if (!relaunch) co_return std::unexpected(relaunch.error().message());

  session::StartOptions options;
  if (relaunch->resumed) options.starting_period = session::kResumeWindow;
  auto started = co_await spawn_on_bus(relaunch->launch, old.session_type, options, state);
  if (!started) {
    if (started.error().kind == NotStarted::Kind::Stopping) co_return std::unexpected(std::string(kNotStartedAgain));
    co_return std::unexpected(started.error().to_string());
  }
  prepare(started->handle, old, *relaunch);

  // Unlike a restart, this does not carry over the compact and mail settings.
  const Swap swap = co_await swap_in(state, old, *started, false);
  if (swap != Swap::Done) {
    co_await end_unplaced(started->handle, swap);
    if (swap == Swap::Stopping) co_return std::unexpected(std::string(kNotStartedAgain));
    co_return std::unexpected(std::string("unknown session"));
  }
  // The old handle is stopped only once its successor is in the map.
  co_await within_void(old.stop(), kCommandLimit);
  transfer::remove_session_dir(state.transfer, old.session_id);
  co_return started->handle.session_id;
}

namespace {

// State and grants are copies, because the task goes on after the request's Context may be gone.
asio::awaitable<void> restart_task(state::RunnerState state, config::Grants grants, OutboundSender out,
                                   std::uint64_t request_id, std::uint64_t conn_no, session::SessionId id) {
  auto outcome = co_await restart_session(state, grants, id);
  if (outcome) {
    const Reply reply = Reply::Spawned{request_id, *outcome};
    co_await queue_reply(out, reply);
  } else {
    co_await queue_error(out, request_id, outcome.error().message());
    using Kind = NotRestarted::Kind;
    const auto k = outcome.error().kind;
    // Busy and Updating are refused during the locked lookup, before anything has changed, so the
    // client needs no new list.
    if (k == Kind::Unknown || k == Kind::Busy || k == Kind::Updating) co_return;
  }
  // Queued after the reply, so the client learns the new id before the list that contains it.
  co_await queue_sessions(state, out, 0, mail_default(state));
  publish_change(state, conn_no);
}

}  // namespace

asio::awaitable<void> restart_request(Context& cx, ombrel_proto::Request::Restart req) {
  const auto executor = co_await asio::this_coro::executor;
  auto task = restart_task(cx.state, cx.grants, cx.out, req.id, cx.conn_no, req.session_id);
  asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace ombrel_runner::ws::conn
