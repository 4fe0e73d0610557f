/*
 * Runs the periodic pass that turns a scan of the agents' files into session updates and client
 * events. spawn_monitor starts run_monitor, whose one Monitor carries the last published state
 * from pass to pass. A pass copies the sessions under their lock, has request_of build the scan's
 * input and runs the scan on the pool with the lock released. It then takes the lock again to
 * apply follows, then pins and moves, before it reports each reading and publishes the
 * differences. Readings are matched to the copied views by position, so both must keep one order.
 */
#include "runner/monitor/claude_monitor.hpp"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "claude_state/last_type.hpp"
#include "common/async/serialized.hpp"
#include "common/watched.hpp"
#include "proto/event.hpp"
#include "runner/diag.hpp"
#include "runner/log.hpp"
#include "runner/monitor/sources.hpp"

namespace ombrel_runner::claude_monitor {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;

namespace {

constexpr std::string_view kTarget = "ombrel_runner::claude_monitor";

// What the pass copies of one session under the sessions lock.
struct SessionView {
  session::SessionHandle handle;
  std::optional<std::string> cwd;
  std::optional<std::string> agent_session_id;
  bool is_codex = false;
};

// A clock set before the epoch gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t now_ms_or_zero() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Anything above 2147483647 has no int32 form and becomes absent, so it cannot turn into a
// negative pid.
std::optional<std::int32_t> as_pid(std::optional<std::uint32_t> pid) {
  if (!pid || *pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  return static_cast<std::int32_t>(*pid);
}

// The gathering of step 5: the scan's lists from the views.
ScanRequest request_of(const MonitorArgs& args, const std::vector<SessionView>& views) {
  ScanRequest rq;
  rq.claude = args.claude;
  rq.codex = args.codex;
  for (const auto& v : views) {
    const auto& h = v.handle;
    const bool exited = h.cells->ended.load();
    const bool restarting = h.cells->restarting.load();
    const auto child = as_pid(h.pid);
    std::optional<std::string> proc_start;
    std::int32_t agent_pid = 0;
    if (h.process_start_token) {
      proc_start = h.process_start_token->first;
      // The token is (start, pid). A pid that does not fit becomes 0, which by_pid refuses to look
      // up.
      agent_pid = as_pid(h.process_start_token->second).value_or(0);
    }

    ScanInput in;
    in.launch = h.context;
    in.cwd = v.cwd;
    in.agent_session_id = v.agent_session_id;
    in.is_codex = v.is_codex;
    // 0 means no interrupt; other values are milliseconds since the epoch.
    if (const auto at = h.cells->last_interrupt.load(); at > 0)
      in.interrupted_at = std::chrono::milliseconds(static_cast<std::int64_t>(at));
    // Pushed for every view, exited ones and Codex ones included, because the readings are later
    // paired with the views by index.
    rq.sessions.push_back(std::move(in));

    if (v.is_codex) {
      rq.codex_on = true;
      // Claimed even when the session has exited, unlike `pinned` below, which takes running
      // sessions only.
      if (v.agent_session_id) rq.claimed.insert(*v.agent_session_id);
      if (!v.agent_session_id && v.cwd)
        rq.unpinned.push_back({*v.cwd, h.session_id, static_cast<std::int64_t>(h.started_at_ms)});
      if (v.cwd && v.agent_session_id && !exited)
        rq.pinned.push_back({*v.cwd, *v.agent_session_id, h.session_id, static_cast<std::int64_t>(h.started_at_ms)});
      // Codex sessions never reach the follow and peer lists, which concern Claude instances.
      continue;
    }
    rq.claude_on = true;
    if (v.agent_session_id && !exited)
      rq.follow.push_back({v.agent_session_id, agent_pid, proc_start, child, h.session_id});
    // A restarting session stays a peer candidate although its old process has ended.
    if (!exited || restarting) {
      PeerCandidate c;
      if (proc_start) c.agent_pid = agent_pid;
      c.child_pid = child;
      c.agent_session_id = v.agent_session_id;
      c.session = h.session_id;
      rq.peers.push_back(std::move(c));
    }
  }
  return rq;
}

// Queues the command, waiting at most `wait` for room; a command that found
// no room in time, or a closed queue, is dropped.
asio::awaitable<void> send_within(const session::SessionHandle& h, session::SessionCommand command,
                                  std::chrono::nanoseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto sending = h.commands->send(std::move(command));
  auto waiting = timer.async_wait(asio::use_awaitable);
  // The `||` completes with whichever finishes first and cancels the other, so a send still
  // waiting for room is withdrawn when the timer fires.
  co_await ombrel_config_common::async::serialized(std::move(sending) || std::move(waiting));
}


// With equal sizes and unique keys, finding every entry of `a` in `b` is enough: {1,2} against
// {1,3} fails at 2, so `b` need not be walked as well.
template <class Map, class Eq>
bool differs(const Map& a, const Map& b, Eq eq) {
  if (a.size() != b.size()) return true;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !eq(v, it->second)) return true;
  }
  return false;
}

}  // namespace

Monitor::Monitor(MonitorArgs args) : args_(std::move(args)) {
  // Wrapped in a lambda because scan_sessions takes a second, defaulted parameter, which a
  // std::function of one argument cannot supply.
  if (!args_.scan) args_.scan = [](const ScanRequest& rq) { return scan_sessions(rq); };
}

asio::awaitable<void> Monitor::pass() {
  // 2. The views, under the lock.
  std::vector<SessionView> views;
  {
    // Held only while the handles are copied. The slow scan then runs without blocking users of
    // the sessions.
    auto guard = co_await args_.sessions->mutex.lock();
    views.reserve(args_.sessions->map.size());
    for (const auto& [id, h] : args_.sessions->map)
      views.push_back({h, h.cwd, h.conversation, h.agent && *h.agent == "codex"});
  }

  // 4. No session: no scan.
  if (views.empty()) {
    if (last_listing_ && !last_listing_->empty()) args_.changes.send(session::Change{});
    // Set to empty maps rather than left unset, so the first session to appear later differs from
    // them and causes a notice.
    last_listing_.emplace();
    last_peers_.emplace();
    co_return;
  }

  // 5, 6. The scan on the pool; a failed one is an empty result.
  ScanResult result;
  {
    // The job owns the request and a copy of the scan function, so it does not depend on this
    // coroutine's frame.
    auto rq = std::make_shared<ScanRequest>(request_of(args_, views));
    auto scan = args_.scan;
    auto job = [rq, scan] { return scan(*rq); };
    auto got = co_await args_.pool->try_run(std::move(job));
    // On failure `result` stays empty: no session is updated, and the empty listing published
    // below counts as a change if the last one had entries.
    if (got) result = std::move(*got);
  }

  // 7. Follows.
  if (!result.follows.empty()) {
    bool moved = false;
    {
      auto guard = co_await args_.sessions->mutex.lock();
      for (const auto& step : result.follows) {
        // The lock was released during the scan, so the session may be gone; each step looks it up
        // afresh.
        auto it = args_.sessions->map.find(step.session);
        if (it == args_.sessions->map.end()) continue;
        auto& h = it->second;
        if (const auto* to = std::get_if<claude_follow::NewSessionId>(&step.change)) {
          log::info(kTarget, "claude session moved to a new id (/clear)",
                    {{"session", h.session_id.to_string()}, {"from", h.conversation.value_or(std::string())},
                     {"to", to->id}});
          h.conversation = to->id;
          // Only a new id is announced. Binding or losing a process changes what the next pass
          // asks, not what clients are told here.
          moved = true;
        } else if (const auto* p = std::get_if<claude_follow::NewProcess>(&step.change)) {
          // Stored as (start, pid), the order in which request_of reads it back on the next pass.
          h.process_start_token = std::pair{p->proc_start, static_cast<std::uint32_t>(p->pid)};
        } else {
          h.process_start_token.reset();
        }
      }
    }
    if (moved) args_.changes.send(session::Change{});
  }

  // 8. Pins and moves.
  if (!result.pins.empty() || !result.moves.empty()) {
    {
      auto guard = co_await args_.sessions->mutex.lock();
      for (const auto& pin : result.pins) {
        auto it = args_.sessions->map.find(pin.session);
        // A conversation set while the scan ran wins over the pin. Moves need the opposite: a
        // conversation to replace.
        if (it == args_.sessions->map.end() || it->second.conversation) continue;
        log::info(kTarget, "codex session pinned to its thread",
                  {{"session", pin.session.to_string()}, {"thread", pin.thread}});
        it->second.conversation = pin.thread;
      }
      for (const auto& move : result.moves) {
        auto it = args_.sessions->map.find(move.session);
        if (it == args_.sessions->map.end() || !it->second.conversation) continue;
        log::info(kTarget, "codex session moved to a new thread",
                  {{"session", move.session.to_string()}, {"from", *it->second.conversation},
                   {"thread", move.thread}});
        it->second.conversation = move.thread;
      }
    }
    // Sent once for the whole batch, after the lock is released, even if every entry was skipped.
    args_.changes.send(session::Change{});
  }

  // 9, 10.
  std::unordered_map<SessionId, Listed> listing;
  std::unordered_map<SessionId, context::Fill> contexts;
  std::unordered_map<SessionId, std::int64_t> activity;
  for (const auto& type : ombrel_claude_state::take_unlisted_record_types())
    if (diag::STATE_LOG.active())
      log::info(kTarget, "state: a transcript record type no list names, looked through", {{"record_type", type}});

  // 11. Each session's reading.
  const std::size_t n = std::min(views.size(), result.readings.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& v = views[i];
    // This handle is the copy made before the scan, but `cells` is held by pointer, so the stores
    // below go through to the cells it points to.
    const auto& h = v.handle;
    const auto& r = result.readings[i];
    const auto& id = h.session_id;
    // 0 stands for no known time, so such a session gets no activity event.
    if (r.last_active_ms > 0) activity[id] = r.last_active_ms;
    h.cells->waiting.store(r.waiting);
    std::uint64_t compacted_at = 0;
    // Kept at 1 or more because 0 means not compacted. The time is renewed on each pass that still
    // reads the session as compacted.
    if (r.compacted) compacted_at = std::max<std::uint64_t>(now_ms_or_zero(), 1);
    h.cells->compacted_at_ms.store(compacted_at);
    if (r.activity) {
      // A session whose queue stays full for a whole period is skipped this
      // pass (its next report comes a period later), so that one wedged
      // session cannot stop the monitoring of all.
      session::SessionCommand command =
          session::cmd::TurnReport{args_.period, r.freshness, static_cast<std::uint8_t>(*r.activity)};
      // Sessions are awaited one after another, so the waits add up: three full queues at a 2000
      // ms period hold the pass for about 6 s.
      co_await send_within(h, std::move(command), args_.period);
    }
    h.set_agent_name(r.name);
    // Holds just the fields whose change should cause a session-list notice; fill and activity
    // time go out as events instead.
    listing[id] = Listed{r.name, r.prompt, r.activity};
    // The link's report is merged under the agent session id it was sent
    // for; the merge drops it when the session has moved on since.
    const auto report = h.link_report();
    std::optional<sources::KeptReport> kept;
    if (report) kept.emplace(sources::KeptReport{report->state, report->agent_session_id});
    if (auto fill = sources::context(r.fill, kept, v.agent_session_id)) contexts.insert_or_assign(id, std::move(*fill));
  }

  // 12. Context events for what changed.
  const std::uint64_t now_ms = now_ms_or_zero();
  for (const auto& [id, fill] : contexts) {
    auto sent = sent_contexts_.find(id);
    // An unchanged fill is not sent again; a session without a previous entry always is.
    if (sent != sent_contexts_.end() && sent->second == fill) continue;
    args_.events.send(ombrel_proto::event_text(fill.event(id, now_ms)));
  }
  // Replaced, not merged: a session that gave no fill this time is forgotten, and its next fill is
  // sent even if it equals the old one.
  sent_contexts_ = std::move(contexts);

  // 13. Activity events.
  for (const auto& [id, last] : activity) {
    auto sent = sent_activity_.find(id);
    if (sent != sent_activity_.end() && sent->second == last) continue;
    ombrel_proto::Event::Activity ev{id, last, static_cast<std::int64_t>(now_ms)};
    args_.events.send(ombrel_proto::event_text(ombrel_proto::Event(ev)));
  }
  sent_activity_ = std::move(activity);

  // 14. Session-list notices.
  if (last_listing_ && differs(*last_listing_, listing, std::equal_to<>())) args_.changes.send(session::Change{});
  last_listing_ = std::move(listing);
  // Compared apart from the listing, so one pass can send two notices. The first pass has no
  // earlier maps and sends neither.
  if (last_peers_ && differs(*last_peers_, result.peers, std::equal_to<>())) args_.changes.send(session::Change{});
  last_peers_ = std::move(result.peers);
}

asio::awaitable<void> run_monitor(MonitorArgs args) {
  Monitor monitor(std::move(args));
  const auto period = monitor.args().period;
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    ticker.expires_at(next);
    co_await ticker.async_wait(asio::use_awaitable);
    // Advanced from the schedule, not from the present time. With a 2 s period and a first pass of
    // 5 s, the ticks for 2 s and 4 s are already due and run back to back, and the next waits for
    // 6 s.
    next += period;
    co_await monitor.pass();
  }
}

void spawn_monitor(asio::any_io_executor ex, MonitorArgs args) {
  // Without a positive period `next` would never move ahead of the clock, and run_monitor would
  // start passes without a pause.
  if (args.period.count() <= 0) {
    log::warn(kTarget, "agent monitor period of zero — using 2000 ms");
    args.period = kDefaultPeriod;
  }
  asio::co_spawn(ex, ombrel_config_common::logging::Watched("agent monitor", run_monitor(std::move(args))), asio::detached);
}

}  // namespace ombrel_runner::claude_monitor
