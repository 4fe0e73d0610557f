/*
 * Holds the runner links by id in one shared state and decides which link stands for a runner.
 * Links come in by two ways: dialled here for configured runners, or handed over ready-made and
 * admitted only after the checks pass. An admitted link gets its fan-out generation from the
 * insert, and the caller needs that number to start the link's reader. Work on the live table goes
 * through the one lock helper, whose guard is held to the end of its scope, across awaits where a
 * dial is part of the step.
 */
#include "hub/upstream/pool.hpp"

#include <algorithm>

#include "common/async/mutex.hpp"
#include "common/logging.hpp"

namespace ombrel_hub_engine::upstream::pool {

namespace asio = boost::asio;
namespace logging = ombrel_config_common::logging;

// Copies of a pool point to the same State, so they see one table. It also lets the const methods
// change the table, since only the pointer is const.
struct RunnerPool::State {
  State(fanout::Fanout f, dial::DialOptions o) : fanout(std::move(f)), options(o) {}
  fanout::Fanout fanout;
  dial::DialOptions options;
  ombrel_config_common::async::AsyncMutex mutex;
  std::unordered_map<std::string, conn::UpstreamConn> live;  // under mutex
  std::unordered_map<std::string, Configured> configured;    // fixed after from_config
};

namespace {

// Takes a free mutex at once and waits only when someone else holds it.
asio::awaitable<ombrel_config_common::async::AsyncMutex::Guard> lock(ombrel_config_common::async::AsyncMutex& mu) {
  auto guard = mu.try_lock();
  if (!guard) guard = co_await mu.lock();
  co_return guard;
}

}  // namespace

RunnerPool::RunnerPool(fanout::Fanout fanout, dial::DialOptions options)
    : state_(std::make_shared<State>(std::move(fanout), options)) {}

asio::awaitable<RunnerPool> RunnerPool::from_config(std::vector<config::RunnerConfig> runners,
                                                    fanout::Fanout fanout, dial::DialOptions options) {
  RunnerPool pool(std::move(fanout), options);
  auto& st = *pool.state_;
  for (auto& r : runners) {
    st.configured[r.id] = Configured{r.addr, r.token};
    auto made = co_await dial::dial(r.id, st.fanout, r.addr, r.token, st.options);
    if (!made) {
      logging::event(logging::Level::warn, kTarget, "runner dial failed (will re-dial on connect)",
                     {{"runner", r.id}, {"error", made.error()}});
      continue;
    }
    // The dial above ran without the lock. The pool is still local to this coroutine, and the
    // guard ends with each pass of the loop.
    auto guard = co_await lock(st.mutex);
    st.live[r.id] = std::move(*made);
  }
  co_return pool;
}

// `runner_id` is a view that is read again after the awaits, so the caller must keep its text
// alive until the result is there.
asio::awaitable<std::optional<conn::UpstreamConn>> RunnerPool::get_or_dial(std::string_view runner_id) const {
  auto& st = *state_;
  auto guard = co_await lock(st.mutex);
  auto it = st.live.find(std::string(runner_id));
  // A dead entry counts as missing and falls through to the dial, whose result overwrites it
  // below. If that dial fails, the dead entry stays.
  if (it != st.live.end() && it->second.alive()) co_return it->second;
  auto conf = st.configured.find(std::string(runner_id));
  if (conf == st.configured.end()) co_return std::nullopt;
  auto made = co_await dial::dial(std::string(runner_id), st.fanout, conf->second.addr, conf->second.token, st.options);
  if (!made) {
    logging::event(logging::Level::warn, kTarget, "upstream re-dial failed",
                   {{"runner", runner_id}, {"error", made.error()}});
    co_return std::nullopt;
  }
  // The table keeps a copy of the handle and the caller gets the other; both drive the same link.
  st.live[std::string(runner_id)] = *made;
  logging::event(logging::Level::info, kTarget, "upstream (re)dialed", {{"runner", runner_id}});
  co_return std::move(*made);
}

asio::awaitable<std::expected<std::uint64_t, InsertRefused>> RunnerPool::insert_dial_in_guarded(
    std::string runner_id, conn::UpstreamConn conn, std::function<bool()> check) const {
  auto& st = *state_;
  auto guard = co_await lock(st.mutex);
  // An empty `check` admits the link.
  if (check && !check()) co_return std::unexpected(InsertRefused{std::move(conn), InsertRefused::Reason::check_failed});
  auto it = st.live.find(runner_id);
  // Two known, different instances collide: with a live link of instance "a", a newcomer "b" is
  // refused, while another "a" or one with an empty instance takes the entry over. Dialled links
  // carry no instance, so they never cause a collision.
  if (it != st.live.end() && it->second.alive() && !conn.inst().empty() && !it->second.inst().empty() &&
      conn.inst() != it->second.inst())
    co_return std::unexpected(InsertRefused{std::move(conn), InsertRefused::Reason::collision});
  // Opened only after both refusals: a new generation makes the previous link's stale, so a
  // refused newcomer must not get this far.
  const std::uint64_t generation = st.fanout.open_runner(runner_id);
  logging::event(logging::Level::info, kTarget, "dial-in runner connected", {{"runner", runner_id}});
  st.live[std::move(runner_id)] = std::move(conn);
  co_return generation;
}

asio::awaitable<bool> RunnerPool::remove_and_close(std::string_view runner_id) const {
  auto& st = *state_;
  auto guard = co_await lock(st.mutex);
  const auto it = st.live.find(std::string(runner_id));
  if (it == st.live.end()) co_return false;
  // Read before the close signal, because the reader's teardown clears the flag. A dead entry is
  // erased as well, but the answer is then false.
  const bool alive = it->second.alive();
  it->second.close();
  st.live.erase(it);
  co_return alive;
}

const std::unordered_map<std::string, Configured>& RunnerPool::configured() const { return state_->configured; }

asio::awaitable<std::vector<LiveEntry>> RunnerPool::live() const {
  auto& st = *state_;
  std::vector<LiveEntry> out;
  {
    // The lock covers only the copying; the sort works on the private copy after it is released.
    auto guard = co_await lock(st.mutex);
    out.reserve(st.live.size());
    for (const auto& [id, c] : st.live) out.push_back(LiveEntry{id, c.alive(), c.provider_id(), c.version()});
  }
  std::sort(out.begin(), out.end(), [](const LiveEntry& a, const LiveEntry& b) { return a.id < b.id; });
  co_return out;
}

const fanout::Fanout& RunnerPool::fanout() const { return state_->fanout; }

asio::awaitable<std::expected<void, std::string>> enter_in_process(const RunnerPool& pool, conn::UpstreamConn conn,
                                                                   conn::DeferredReader reader,
                                                                   control::ControlBus bus) {
  // Copied now, because the insert below takes `conn` away.
  const std::string version = conn.version();
  // Built outside the co_await (g++ 12 may destroy a temporary there twice).
  std::function<bool()> always = [] { return true; };
  auto generation = co_await pool.insert_dial_in_guarded("local", std::move(conn), std::move(always));
  if (!generation)
    co_return std::unexpected(std::string("in-process runner insert rejected — impossible for a singleton link"));
  // Announced before the reader starts: the reader's teardown may send `runner_removed`, which
  // must not come ahead of this event. On the refusal above, the unstarted reader is dropped and
  // sends nothing.
  bus.send(control::RunnerAdded{control::RunnerEntry{.id = "local",
                                                     .label = "local",
                                                     .provider_id = "",
                                                     .addr = "in-process",
                                                     .online = true,
                                                     .kind = control::RunnerKind::DialIn,
                                                     .version = version}});
  std::move(reader).start(*generation);
  co_return std::expected<void, std::string>{};
}

}  // namespace ombrel_hub_engine::upstream::pool
