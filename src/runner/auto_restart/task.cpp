/*
 * Restarts waiting sessions in two stages, from one endless loop. While nothing is pending, a pass
 * judges the live sessions and announces a restart for the first that nothing holds; later passes
 * go to due, which judges that session again and either calls the restart off or makes it once its
 * time has run down. Seen is the loop's memory between passes: the pending id, the clocks at the
 * last look, the first note counts and the outcomes by conversation. Handles are copied out under
 * the map's lock, so no judging and no restart runs with that lock held by this code.
 */
#include "runner/auto_restart/task.hpp"

#include <algorithm>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/watched.hpp"
#include "common/debug_form.hpp"
#include "runner/plugins/plugins.hpp"

namespace debug = ombrel_config_common::debug;

namespace ombrel_runner::auto_restart {

namespace asio = boost::asio;
using ombrel_config_common::logging::Level;
using std::chrono::duration_cast;
using std::chrono::seconds;

namespace {

debug::Shown<debug::SessionIdOf> shown_id(const debug::SessionIdOf& id) { return debug::shown(id); }

void log(Level level, std::string_view message, std::initializer_list<ombrel_config_common::logging::Field> fields) {
  ombrel_config_common::logging::event(level, kTarget, message, fields);
}

// Copies of every handle in the map, in map order.
asio::awaitable<std::vector<session::SessionHandle>> copy_handles(const state::RunnerState& state) {
  std::vector<session::SessionHandle> handles;
  auto guard = co_await state.sessions->mutex.lock();
  handles.reserve(state.sessions->map.size());
  for (const auto& [id, h] : state.sessions->map) handles.push_back(h);
  co_return handles;
}

// Gives a copy, not a pointer into the map, since the entry may go as soon as the lock is
// released.
asio::awaitable<std::optional<session::SessionHandle>> copy_handle(const state::RunnerState& state,
                                                                   const session::SessionId& id) {
  auto guard = co_await state.sessions->mutex.lock();
  const auto it = state.sessions->map.find(id);
  if (it == state.sessions->map.end()) co_return std::nullopt;
  co_return it->second;
}

WatchedSession watched_for(const state::RunnerState& state, const std::shared_ptr<plugins::Plugins>& plugins,
                           const Seen& seen, const session::SessionHandle& handle,
                           const std::vector<std::string>& on, const TaskRoad& road) {
  WatchedSession w;
  // Stays unset until some pass has read a note of this session; decide then holds it as Unproven.
  if (const auto it = seen.first_words.find(handle.session_id); it != seen.first_words.end())
    w.first_word_n = it->second;
  w.plugins = plugins;
  w.claude_home = state.claude_home;
  w.stop_gate = state.stop_gate;
  w.tried = seen.tried(handle.conversation, on);
  w.pool = state.pool;
  w.clocks = road.clocks;
  return w;
}

// Clears the session's plan and tells the clients when there was one.
void unplan(const state::RunnerState& state, const session::SessionHandle& handle) {
  if (handle.unplan_restart()) state::Changes(state.changes).send(0);
}

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  // Rounds down, so 1.9 s gives 1. Zero and negative spans give 0, which keeps the cast to
  // unsigned from wrapping.
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration_cast<seconds>(d).count());
}

bool passing(auto_restart::NotRestarted::Kind kind) {
  using NK = auto_restart::NotRestarted::Kind;
  // These refusals may be gone by a later pass, so the conversation is not marked as failed.
  // Unfit, StillRunning and Ended are, in due.
  return kind == NK::Unknown || kind == NK::Busy || kind == NK::Taken || kind == NK::Updating;
}

asio::awaitable<void> task_loop(state::RunnerState state, TaskRoad road) {
  // Lives in this coroutine alone, so a new runner process starts with no memory of earlier tries.
  Seen seen;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::nanoseconds pause = kPassPause;
  for (;;) {
    // The wait comes first and is set anew after each pass, so passes never overlap and the first
    // one comes a full pause after the start.
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    co_await pass(state, seen, road);
    pause = seen.pending ? std::chrono::nanoseconds(kDuePause) : std::chrono::nanoseconds(kPassPause);
  }
}

}  // namespace

void spawn(const asio::any_io_executor& executor, const state::RunnerState& state, TaskRoad road) {
  asio::co_spawn(executor, ombrel_config_common::logging::Watched("auto-restart", task_loop(state, std::move(road))),
                 asio::detached);
}

// Sorts by waiting time, with sessions that have none last: waits of 400 s, none and 900 s come
// out as 900, 400, none. Equal ones keep their order.
std::vector<session::SessionHandle> longest_waiting_first(std::vector<session::SessionHandle> handles) {
  // Each waiting time is read once.
  std::vector<std::pair<std::optional<std::chrono::nanoseconds>, std::size_t>> keys;
  keys.reserve(handles.size());
  // A waiting time can change between two calls; read inside the comparison, it could give the
  // sort contradictory answers.
  for (std::size_t i = 0; i < handles.size(); ++i) keys.emplace_back(handles[i].waited(), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    if (a.first && b.first) return *a.first > *b.first;
    return a.first.has_value() && !b.first.has_value();
  });
  std::vector<session::SessionHandle> out;
  out.reserve(handles.size());
  for (const auto& [waited, i] : keys) out.push_back(std::move(handles[i]));
  return out;
}

// One round of the loop, announcing at most one session. The stop check precedes the pending one,
// so a stopping runner never gets as far as due.
asio::awaitable<void> pass(const state::RunnerState& state, Seen& seen, const TaskRoad& road) {
  // Nothing to do without the plugin manager.
  const auto plugins = state.plugins;
  if (!plugins) co_return;
  // Nothing is restarted while the runner stops; an announcement is
  // taken back.
  if (state.stop_gate.stopping()) {
    // The pending id is cleared even when its session is no longer in the map.
    if (const auto id = std::exchange(seen.pending, std::nullopt)) {
      if (const auto handle = co_await copy_handle(state, *id)) unplan(state, *handle);
    }
    co_return;
  }
  // An announced restart is looked at alone until it is done or off.
  if (seen.pending) {
    co_await due(state, plugins, seen, road);
    co_return;
  }
  // What is kept of sessions that are gone goes.
  auto handles = co_await copy_handles(state);
  std::unordered_set<session::SessionId> present;
  for (const auto& h : handles) present.insert(h.session_id);
  // Only what is keyed by session id is dropped here. The restarted and failed entries are keyed
  // by conversation and must outlast the session, or a conversation could be tried again under its
  // new session.
  std::erase_if(seen.first_words, [&](const auto& e) { return !present.contains(e.first); });
  std::erase_if(seen.holds, [&](const auto& e) { return !present.contains(e.first); });
  // Notes of sessions that ended or are unknown go once they are stale.
  std::vector<std::string> keep;
  for (const auto& h : handles)
    if (!h.cells->ended.load()) keep.push_back(h.session_id.to_string());
  {
    // The clock is read before the job is queued. A note written while the job waits is then ahead
    // of that reading, and the sweep skips it.
    auto job = [dir = plugins->notes_dir(), keep = std::move(keep), now = road.clocks.wall()] {
      note::sweep(dir, keep, now, kOldestWord);
    };
    // The result is not looked at: a sweep that fails only leaves old notes lying and must not
    // stop the judging.
    co_await ombrel_config_common::async::BlockingPool::try_run(state.pool.get(), std::move(job));
  }
  // The longest waiting session is looked at first.
  const auto on = plugins->on();
  handles = longest_waiting_first(std::move(handles));
  // The first that nothing holds is announced.
  for (const auto& handle : handles) {
    if (handle.cells->ended.load()) continue;
    const auto conversation = handle.conversation;
    const auto watched = watched_for(state, plugins, seen, handle, on, road);
    const auto facts = co_await facts_of(watched, handle);
    // Keeps the first count ever read and never moves it on. With a first count of 7, the session
    // is Unproven in that pass and passes this step once a note says 8 or more, which shows that
    // the plugin is still writing.
    if (facts.note) seen.first_words.try_emplace(handle.session_id, facts.note->n);
    const auto hold = decide(facts);
    const debug::SessionIdOf id{handle.session_id};
    if (!hold) {
      seen.holds.erase(handle.session_id);
      // Gathering the facts took time, so input may have come since. The handle gets the least
      // quiet time along with the plan and can still refuse; the next session is then tried.
      if (!handle.plan_restart(std::string(kReason), seen.announce_in, kLeastQuiet)) {
        log(Level::trace, "not restarted by itself: it got input meanwhile", {{"session", shown_id(id)}});
        continue;
      }
      log(Level::info,
          "announcing the restart of a session: it has older plugins, waits, got no input, its plugin says it is "
          "free and Claude Code says it is idle",
          {{"session", shown_id(id)},
           {"conversation", conversation.value_or(std::string())},
           {"waiting_s", whole_seconds(facts.waited.value_or(std::chrono::nanoseconds(0)))},
           {"no_input_s", whole_seconds(facts.no_input)},
           {"word_n", facts.note ? facts.note->n : 0},
           {"word_age_s", facts.note ? whole_seconds(facts.note->age) : 0},
           {"in_s", whole_seconds(seen.announce_in)}});
      // From here the following passes go to due. The two clock readings are the starting point
      // for its check that the machine was not away.
      seen.pending = handle.session_id;
      seen.announced.emplace(road.clocks.mono(), road.clocks.wall());
      state::Changes(state.changes).send(0);
      co_return;
    }
    if (ombrel_config_common::logging::enabled(Level::trace, kTarget))
      log(Level::trace, "not restarted by itself", {{"session", shown_id(id)}, {"hold", debug::shown(*hold)}});
    // The same hold can come back pass after pass, so the info line is written only when held_anew
    // says so; the trace line above has no such limit.
    if (seen.held_anew(handle.session_id, facts, *hold))
      log(Level::info, "left alone, but not restarted by itself: Claude Code or its plugin holds it",
          {{"session", shown_id(id)},
           {"conversation", conversation.value_or(std::string())},
           {"hold", debug::shown(*hold)}});
  }
}

// Needs a pending id, which it reads unchecked. It leaves that id set only while the plan still
// has time to run; every other way out clears it.
asio::awaitable<void> due(const state::RunnerState& state, const std::shared_ptr<plugins::Plugins>& plugins,
                          Seen& seen, const TaskRoad& road) {
  const auto id = *seen.pending;
  const debug::SessionIdOf shown{id};
  // Gone, or its plan put off, cleared or taken meanwhile.
  const auto handle = co_await copy_handle(state, id);
  // The plan is read from a fresh copy of the handle, while pass set it on another, so copies of a
  // handle must share their plan.
  if (!handle || !handle->restart_planned()) {
    seen.pending.reset();
    co_return;
  }
  // Two looks more than 5 s apart on either clock: the machine was away.
  if (const auto last = std::exchange(seen.announced, std::nullopt)) {
    const auto mono_gap = road.clocks.mono() - last->first;
    // Both clocks are asked because a monotonic clock may stand still while the machine sleeps: 2
    // s on it and an hour on the wall clock still calls the restart off. A wall clock set back
    // counts as no gap.
    const auto wall_gap = std::max(WallClock::duration::zero(), road.clocks.wall() - last->second);
    if (mono_gap > seen.away_limit || wall_gap > seen.away_limit) {
      log(Level::info, "the announced restart is off: the machine was away meanwhile", {{"session", shown_id(shown)}});
      seen.pending.reset();
      unplan(state, *handle);
      co_return;
    }
  }
  // Anything that holds it now calls the restart off.
  const auto conversation = handle->conversation;
  const auto on = plugins->on();
  const auto watched = watched_for(state, plugins, seen, *handle, on, road);
  // The full judgement is made again at each look, so input or a busy note during the countdown
  // still stops the restart.
  if (const auto hold = co_await verdict_of(watched, *handle)) {
    log(Level::info, "the announced restart is off", {{"session", shown_id(shown)}, {"hold", debug::shown(*hold)}});
    seen.pending.reset();
    unplan(state, *handle);
    co_return;
  }
  // Not yet: look again after the next short pause.
  const auto plan = handle->restart_planned();
  // Read a second time because the judging above suspends, and the plan may have been cleared
  // while it did.
  if (!plan) {
    seen.pending.reset();
    co_return;
  }
  if (plan->second > std::chrono::nanoseconds::zero()) {
    // Renewed at each look, so the gap is measured between neighbouring looks and a long countdown
    // is not taken for absence.
    seen.announced.emplace(road.clocks.mono(), road.clocks.wall());
    co_return;
  }
  // The restart.
  std::expected<session::SessionId, auto_restart::NotRestarted> outcome =
      std::unexpected(auto_restart::NotRestarted::of(auto_restart::NotRestarted::Kind::Unknown));
  // Without a restart function the outcome stays Unknown, which passes and marks nothing as
  // failed. The watched session is lent by reference and stays alive in this frame until the
  // restart returns.
  if (road.restart) outcome = co_await road.restart(id, watched);
  const auto conv_text = conversation.value_or(std::string());
  if (outcome) {
    log(Level::info, "restarted by itself",
        {{"session", shown_id(shown)}, {"new", shown_id(debug::SessionIdOf{*outcome})}, {"conversation", conv_text}});
    std::optional<std::string> new_conversation;
    if (const auto fresh = co_await copy_handle(state, *outcome)) new_conversation = fresh->conversation;
    // The new session may carry another conversation id. If A became B, both are recorded with the
    // plugins now switched on, so neither id looks untried to the next passes.
    if (new_conversation && new_conversation != conversation) seen.restarted[*new_conversation] = on;
    if (conversation) seen.restarted[*conversation] = on;
  } else if (passing(outcome.error().kind)) {
    log(Level::info, "not restarted by itself after all",
        {{"session", shown_id(shown)}, {"conversation", conv_text}, {"why", debug::shown(outcome.error())}});
  } else {
    log(Level::warn, "the restart by itself failed; not tried again while the runner runs",
        {{"session", shown_id(shown)}, {"conversation", conv_text}, {"why", debug::shown(outcome.error())}});
    // Kept apart from restarted and stored without a plugin set.
    if (conversation) seen.failed.insert(*conversation);
  }
  seen.pending.reset();
  // Every outcome of the attempt ends here. The notice goes out whether or not a plan was left,
  // unlike in unplan, because the attempt itself may have changed the sessions.
  handle->unplan_restart();
  state::Changes(state.changes).send(0);
}

}  // namespace ombrel_runner::auto_restart
