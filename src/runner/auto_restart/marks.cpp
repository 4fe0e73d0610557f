// The older-plugin marks: for every running session, whether it was started
// with an older plugin set than a start of the same session would get now.
// The mark lives on the handle in the sessions map, written only here and
// only under the map's lock; the judging itself runs on the blocking pool
// with no lock held but the marks lock, which keeps runs one after another.
#include "runner/auto_restart/marks.hpp"

#include <algorithm>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/logging.hpp"
#include "runner/plugins/plugins.hpp"

namespace ombrel_runner::state {

namespace asio = boost::asio;
using ombrel_config_common::async::BlockingPool;
using ombrel_config_common::logging::Level;

namespace {

constexpr std::string_view kTarget = "ombrel_runner::state";

// One pass; true when the sessions changed under it and it must be made
// again. `changed` is set when a mark's value changed; `failed` when the
// judging job did not finish.
asio::awaitable<bool> marks_pass(const RunnerState& state, plugins::Plugins& plugins, bool& changed, bool& failed) {
  const auto types = state.session_types ? state.session_types->load()
                                         : std::make_shared<const std::vector<config::SessionTypeDef>>();
  // The arguments of every session, and the launches of the live sessions
  // of enabled types, to judge off the lock.
  std::unordered_map<session::SessionId, std::vector<std::string>> args;
  std::vector<plugins::SessionLaunch> launches;
  std::vector<session::SessionId> ids;
  {
    auto guard = co_await state.sessions->mutex.lock();
    args.reserve(state.sessions->map.size());
    for (const auto& [id, h] : state.sessions->map) {
      args.emplace(id, h.launch.args);
      if (h.cells->ended.load()) continue;
      const auto type = std::find_if(types->begin(), types->end(),
                                     [&](const config::SessionTypeDef& t) { return t.id == h.session_type; });
      if (type == types->end() || !type->enabled) continue;
      launches.push_back({type->program, type->env, h.launch.args, type->agent, h.context.claude_config_dir});
      ids.push_back(id);
    }
  }
  // Which launches load older plugin sets.
  auto job = [&plugins, launches = std::move(launches)] { return plugins.older_sets(launches); };
  auto decided = co_await BlockingPool::try_run(state.pool.get(), std::move(job));
  if (!decided) {
    ombrel_config_common::logging::event(Level::error, kTarget,
                                         "deciding which sessions have older plugins failed; the marks stay as they are",
                                         {{"error", decided.error().message}});
    failed = true;
    co_return false;
  }
  const std::vector<bool> flags = std::move(*decided);
  std::unordered_map<session::SessionId, bool> verdicts;
  for (std::size_t i = 0; i < ids.size() && i < flags.size(); ++i) verdicts.emplace(ids[i], flags[i]);
  // A session whose arguments are not those judged is left alone, and
  // the pass is made again.
  bool moved = false;
  auto guard = co_await state.sessions->mutex.lock();
  for (auto& [id, h] : state.sessions->map) {
    const auto before = args.find(id);
    if (before == args.end() || before->second != h.launch.args) {
      moved = true;
      continue;
    }
    const auto verdict = verdicts.find(id);
    const std::uint8_t mark = verdict != verdicts.end() && verdict->second ? 1 : 0;
    if (h.older_plugins != mark) changed = true;
    h.older_plugins = mark;
  }
  co_return moved;
}

// A marks run on a copy of the state's handles: the state it was started
// from may be moved into its owner and gone before the run ends.
asio::awaitable<void> marks_on(RunnerState state) { co_await state.mark_older_plugin_sets(); }

}  // namespace

asio::awaitable<void> RunnerState::mark_older_plugin_sets() const {
  // One marking at a time.
  const auto manager = plugins;
  if (!manager) co_return;
  auto marks_guard = co_await manager->marks_lock.lock();
  bool changed = false;
  bool failed = false;
  // Until a pass finds the sessions as it left them.
  while (co_await marks_pass(*this, *manager, changed, failed) && !failed) {
  }
  if (changed) Changes(changes).send(0);
}

asio::awaitable<void> RunnerState::settle_plugins_at_start() const {
  const auto manager = plugins;
  if (!manager) co_return;
  auto job = [manager] { return manager->tidy_at_start(); };
  const auto tidied = co_await BlockingPool::try_run(pool.get(), std::move(job));
  std::optional<std::string> error;  // the job's own failure, or its exception's text
  if (!tidied)
    error = tidied.error().message;
  else if (!*tidied)
    error = tidied->error();
  if (error)
    ombrel_config_common::logging::event(Level::error, kTarget, "tidying the plugin copies at start failed",
                                         {{"error", *error}});
  asio::co_spawn(co_await asio::this_coro::executor, marks_on(*this), asio::detached);
}

}  // namespace ombrel_runner::state

namespace ombrel_runner::auto_restart {

boost::asio::awaitable<void> marks_task(state::RunnerState state,
                                        ombrel_config_common::async::BroadcastReceiver<std::uint64_t> changes) {
  using Kind = ombrel_config_common::async::BroadcastResult<std::uint64_t>::Kind;
  for (;;) {
    const auto first = co_await changes.receive();
    if (first.kind == Kind::closed) co_return;
    // A burst of changes makes one run.
    while (const auto more = changes.try_receive()) {
      if (more->kind == Kind::closed) break;
    }
    co_await state.mark_older_plugin_sets();
  }
}

void spawn_marks(const boost::asio::any_io_executor& executor, const state::RunnerState& state,
                 ombrel_config_common::async::BroadcastReceiver<std::uint64_t> changes) {
  boost::asio::co_spawn(executor, marks_task(state, std::move(changes)), boost::asio::detached);
}

}  // namespace ombrel_runner::auto_restart
