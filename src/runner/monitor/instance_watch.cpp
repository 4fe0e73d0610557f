#include "runner/monitor/instance_watch.hpp"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "claude_state/instances.hpp"
#include "codex_state/instances.hpp"
#include "codex_state/sessions.hpp"
#include "common/text.hpp"
#include "platform/dir_watch.hpp"
#include "runner/fs_stamp.hpp"
#include "runner/log.hpp"
#include "runner/pty/doorbell.hpp"

namespace ombrel_runner::instance_watch {

namespace asio = boost::asio;
namespace cs = ombrel_claude_state;
namespace cx = ombrel_codex_state;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "ombrel_runner::instance_watch";

// Each recycled-pid record is logged once per process life.
struct RecycledLog {
  std::mutex mutex;
  std::set<std::pair<std::uint32_t, std::string>> seen;
};
RecycledLog& recycled_log() {
  static auto* log = new RecycledLog;
  return *log;
}

// What the folder watches share with the task: one flag and the task's
// wake-up, so that a storm of events costs nothing but the flag.
struct Wake {
  explicit Wake(asio::any_io_executor ex) : bell(std::move(ex)) {}
  std::atomic<bool> dirty{false};
  Doorbell bell;
  void note() {
    if (!dirty.exchange(true)) bell.ring();
  }
};

// The folder watches of the three watched paths. The Codex rollout tree is
// watched folder by folder on one watcher; new folders join on later passes.
class Watches {
 public:
  Watches(const cs::ClaudeHome& claude, const cx::CodexHome& codex, std::shared_ptr<Wake> wake)
      : registry_(claude.dir / "sessions"), rollouts_(codex.dir / "sessions"), codex_home_(codex.dir),
        wake_(std::move(wake)) {}

  // Attaches what is missing; `log_missing` logs the paths still missing.
  void attach() {
    auto any = [w = wake_](const std::vector<std::string>&) { w->note(); };
    if (!registry_watch_) registry_watch_ = open(registry_, any);
    if (!history_watch_) {
      auto history_only = [w = wake_](const std::vector<std::string>& names) {
        for (const auto& n : names)
          if (n == "history.jsonl") return w->note();
      };
      history_watch_ = open(codex_home_, history_only, "history.jsonl");
    }
    if (!tree_watch_) {
      tree_watch_ = open(rollouts_, any);
      if (tree_watch_) tree_folders_.insert(rollouts_.native());
    }
  }

  // Adds the rollout tree's folders that have no watch yet.
  void grow_tree() {
    if (!tree_watch_) return;
    std::error_code ec;
    fs::recursive_directory_iterator it(rollouts_, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it.depth() >= 2) it.disable_recursion_pending();
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      if (tree_folders_.contains(it->path().native())) continue;
      if (tree_watch_->add(it->path())) {
        tree_folders_.insert(it->path().native());
        wake_->note();  // what it held before the watch is looked at too
      }
    }
  }

 private:
  std::unique_ptr<ombrel_platform::DirWatch> open(const fs::path& dir, ombrel_platform::DirWatch::Callback callback,
                                                  std::string_view shown = {}) {
    const fs::path named = shown.empty() ? dir : dir / shown;
    auto watch = ombrel_platform::DirWatch::start(dir, std::move(callback));
    if (!watch) {
      log::debug(kTarget, "instance registry not watchable yet — falling back to the periodic sweep",
                 {{"dir", named}, {"error", watch.error().message}});
      return nullptr;
    }
    log::debug(kTarget, "watching the agent instance registry", {{"dir", named}});
    return std::move(*watch);
  }

  fs::path registry_, rollouts_, codex_home_;
  std::shared_ptr<Wake> wake_;
  std::unique_ptr<ombrel_platform::DirWatch> registry_watch_, tree_watch_, history_watch_;
  std::unordered_set<std::string> tree_folders_;
};

}  // namespace

Fingerprint fingerprint(const cs::ClaudeHome& claude, const cx::CodexHome& codex) {
  Fingerprint fp;
  const auto rollouts = cx::rollout_files(codex.dir);
  std::int64_t newest = 0;
  for (const auto& p : rollouts.files) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
      const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      newest = std::max(newest, ms);
    }
    const std::string name = p.filename().native();
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (ombrel_config_common::is_utf8(stem)) fp.insert({stem, 0, "codex-rollout"});
  }

  auto [live, dropped] = cs::live_instances_detailed(claude);
  for (const auto& [record, verdict] : dropped) {
    auto& log = recycled_log();
    bool fresh = false;
    {
      std::lock_guard lock(log.mutex);
      fresh = log.seen.insert({record.pid, record.proc_start}).second;
    }
    if (fresh)
      log::debug(kTarget, "claude record dropped: the pid is alive but started at another time (recycled pid, #50)",
                 {{"pid", static_cast<std::uint64_t>(record.pid)}, {"session", record.session_id},
                  {"record", record.path}, {"recorded", verdict.recorded}, {"now", verdict.now}});
  }
  for (const auto& i : live) fp.insert({i.session_id, static_cast<std::int32_t>(i.pid), i.status});
  for (const auto pid : cx::codex_pids()) fp.insert({std::string(), static_cast<std::int32_t>(pid), "codex"});
  if (auto stamp = fs_stamp::stamp((codex.dir / "history.jsonl").string()); !stamp.empty())
    fp.insert({std::move(stamp), 0, "codex-history"});
  if (newest > 0) fp.insert({std::to_string(newest / 5000), 0, "codex-write"});
  return fp;
}

std::set<std::string> held_threads(const cx::CodexHome& codex, codex_live::CodexLive& cache) {
  const auto rollouts = cx::rollout_files(codex.dir);
  const auto live = codex_live::live_map(rollouts.files, cache);
  std::set<std::string> out;
  if (live)
    for (const auto& [thread, pid] : *live) out.insert(thread);
  return out;
}

asio::awaitable<void> run_watch(WatchArgs args) {
  const auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(ex);
  Watches watches(args.claude, args.codex, wake);
  watches.attach();
  watches.grow_tree();

  auto claude = args.claude;
  auto codex = args.codex;
  auto print = [claude, codex] { return fingerprint(claude, codex); };
  auto held_probe = [codex] { return held_threads(codex); };
  Fingerprint last;
  if (auto first = co_await args.pool->try_run(print)) last = std::move(*first);
  if (args.started) args.started();
  std::set<std::string> held;

  asio::steady_timer timer(ex);
  auto next_sweep = Clock::now();
  auto last_ring = Clock::now() - args.gap;
  for (;;) {
    co_await wake->bell.wait(next_sweep);
    bool sweep = false;
    if (Clock::now() >= next_sweep) {
      sweep = true;
      next_sweep = Clock::now() + args.sweep;
      watches.attach();
      wake->dirty.store(false);
    } else {
      timer.expires_after(args.settle);
      co_await timer.async_wait(asio::use_awaitable);
      wake->dirty.store(false);
    }
    watches.grow_tree();
    if (const auto since = Clock::now() - last_ring; since < args.gap) {
      timer.expires_after(args.gap - since);
      co_await timer.async_wait(asio::use_awaitable);
      wake->dirty.store(false);
    }
    if (sweep) {
      auto probed = co_await args.pool->try_run(held_probe);
      held = probed ? std::move(*probed) : std::set<std::string>{};
    }
    auto got = co_await args.pool->try_run(print);
    Fingerprint fp = got ? std::move(*got) : Fingerprint{};
    for (const auto& thread : held) fp.insert({thread, 0, "codex-held"});
    if (fp != last) {
      last = std::move(fp);
      last_ring = Clock::now();
      if (args.ring) args.ring();
    }
  }
}

void spawn(asio::any_io_executor ex, WatchArgs args) {
  asio::co_spawn(ex, run_watch(std::move(args)), asio::detached);
}

}  // namespace ombrel_runner::instance_watch
