#include "runner/monitor/instance_watch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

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

// What the folder watches share with the task: flags and the task's
// wake-up, so that a storm of events costs nothing but the flags. `tree` is
// set by anything that may have changed the rollout tree (an event in one
// of its folders, the sessions folder itself coming or going, a lost event).
struct Wake {
  explicit Wake(asio::any_io_executor ex) : bell(std::move(ex)) {}
  std::atomic<bool> dirty{false};
  std::atomic<bool> tree{true};
  Doorbell bell;
  void note() {
    if (!dirty.exchange(true)) bell.ring();
  }
  void note_tree() {
    tree.store(true);
    note();
  }
};

// The rollout tree's part of the fingerprint (its rollout and write
// entries) as one scan found it, with what that scan listed.
struct TreeScan {
  Fingerprint part;
  std::shared_ptr<const std::vector<fs::path>> files = std::make_shared<const std::vector<fs::path>>();
  cx::RolloutScan scan;  // its folders and flags; its files are above
};

TreeScan scan_tree(const cx::CodexHome& codex) {
  TreeScan out{{}, {}, cx::scan_rollouts(codex.dir, true)};
  const auto& files = out.scan.files;
  std::int64_t newest = 0;
  std::vector<std::string> stems;
  stems.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    newest = std::max(newest, out.scan.modified_ms[i]);
    const std::string_view path = files[i].native();
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    if (ombrel_config_common::is_utf8(stem)) stems.emplace_back(stem);
  }
  // In order, so that each entry goes in at the end of the set.
  std::sort(stems.begin(), stems.end());
  for (auto& stem : stems) out.part.emplace_hint(out.part.end(), FingerprintEntry{std::move(stem), 0, "codex-rollout"});
  if (newest > 0) out.part.insert({std::to_string(newest / 5000), 0, "codex-write"});
  out.scan.modified_ms = {};
  out.files = std::make_shared<const std::vector<fs::path>>(std::move(out.scan.files));
  out.scan.files = {};
  return out;
}

// The entries that are not the rollout tree's, the held ones aside, with the
// `codex` processes listed by the caller.
Fingerprint rest_of(const cs::ClaudeHome& claude, const cx::CodexHome& codex,
                    const std::vector<std::uint32_t>& codex_pids) {
  Fingerprint fp;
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
  for (const auto pid : codex_pids) fp.insert({std::string(), static_cast<std::int32_t>(pid), "codex"});
  if (auto stamp = fs_stamp::stamp((codex.dir / "history.jsonl").string()); !stamp.empty())
    fp.insert({std::move(stamp), 0, "codex-history"});
  return fp;
}

std::set<std::string> held_among(const std::vector<fs::path>& rollouts, codex_live::CodexLive& cache) {
  std::set<std::string> out;
  const auto live = codex_live::live_map(rollouts, cache);
  if (live)
    for (const auto& [thread, pid] : *live) out.insert(thread);
  return out;
}

// The folder watches of the three watched paths. The Codex rollout tree is
// watched folder by folder on one watcher, each folder a scan lists, writes
// included; while every folder of the last scan is watched and no event came
// from the tree since, that scan still describes the tree and a pass does
// not walk it again.
class Watches {
 public:
  Watches(const cs::ClaudeHome& claude, const cx::CodexHome& codex, std::shared_ptr<Wake> wake)
      : registry_(claude.dir / "sessions"), rollouts_(codex.dir / "sessions"), codex_home_(codex.dir),
        wake_(std::move(wake)) {}

  // Attaches what is missing, logging each path still missing.
  void attach() {
    auto any = [w = wake_](const std::vector<std::string>&) { w->note(); };
    if (!registry_watch_) registry_watch_ = open(registry_, any);
    if (!history_watch_) {
      // The sessions folder coming or going is seen here, in its parent.
      auto history_only = [w = wake_](const std::vector<std::string>& names) {
        if (names.empty()) return w->note_tree();
        for (const auto& n : names) {
          if (n == "sessions") w->note_tree();
          if (n == "history.jsonl") w->note();
        }
      };
      history_watch_ = open(codex_home_, history_only, "history.jsonl");
    }
    if (!tree_watch_) {
      auto tree = [w = wake_](const std::vector<std::string>&) { w->note_tree(); };
      tree_watch_ = open(rollouts_, tree, {}, ombrel_platform::DirWatch::Events::entries_and_writes);
      if (tree_watch_) wake_->note_tree();
    }
  }

  // Watches the folders of a scan that are not watched as what they are
  // now. A folder watched only now may have changed before its watch:
  // the tree is looked at again on the next pass.
  void cover(const cx::RolloutScan& scan) {
    covered_ = false;
    if (!tree_watch_) return;
    bool all = true;
    for (const auto& f : scan.folders) {
      auto it = watched_.find(f.path.native());
      if (it != watched_.end() && it->second == std::pair{f.dev, f.ino}) continue;
      if (!tree_watch_->add(f.path)) {
        all = false;
        continue;
      }
      watched_[f.path.native()] = {f.dev, f.ino};
      wake_->note_tree();
    }
    covered_ = all && scan.complete && !scan.linked && !scan.folders.empty() &&
               scan.folders.front().path == rollouts_;
  }

  // True when the last scan's folders are all watched and the sessions
  // folder is still the one watched.
  bool covered() const {
    if (!covered_) return false;
    struct stat st {};
    if (::stat(rollouts_.c_str(), &st) != 0) return false;
    auto it = watched_.find(rollouts_.native());
    return it != watched_.end() &&
           it->second == std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }

 private:
  std::unique_ptr<ombrel_platform::DirWatch> open(
      const fs::path& dir, ombrel_platform::DirWatch::Callback callback, std::string_view shown = {},
      ombrel_platform::DirWatch::Events events = ombrel_platform::DirWatch::Events::entries) {
    const fs::path named = shown.empty() ? dir : dir / shown;
    auto watch = ombrel_platform::DirWatch::start(dir, std::move(callback), events);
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
  // Folder path -> the (device, inode) it had when its watch was added.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> watched_;
  bool covered_ = false;
};

}  // namespace

Fingerprint fingerprint(const cs::ClaudeHome& claude, const cx::CodexHome& codex) {
  Fingerprint fp = scan_tree(codex).part;
  fp.merge(rest_of(claude, codex, cx::codex_pids()));
  return fp;
}

std::set<std::string> held_threads(const cx::CodexHome& codex, codex_live::CodexLive& cache) {
  return held_among(cx::rollout_files(codex.dir).files, cache);
}

asio::awaitable<void> run_watch(WatchArgs args) {
  const auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(ex);
  Watches watches(args.claude, args.codex, wake);
  watches.attach();

  auto claude = args.claude;
  auto codex = args.codex;
  // The fingerprint in two parts: the rollout tree's, computed again only
  // when the tree may have changed, and the rest, on every pass. Their
  // entries never meet, so the whole differs exactly when a part does.
  auto tree_job = [codex] { return scan_tree(codex); };
  auto rest_job = [claude, codex] { return rest_of(claude, codex, cx::codex_pids()); };
  TreeScan tree;
  auto rescan = [&]() -> asio::awaitable<bool> {
    wake->tree.store(false);
    auto got = co_await args.pool->try_run(tree_job);
    const bool ok = got.has_value();
    tree = ok ? std::move(*got) : TreeScan{};
    watches.cover(tree.scan);
    co_return ok;
  };
  Fingerprint last_rest;
  co_await rescan();
  if (auto first = co_await args.pool->try_run(rest_job)) last_rest = std::move(*first);
  Fingerprint last_tree = tree.part;
  bool last_tree_current = true;  // last_tree equals tree.part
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
    if (const auto since = Clock::now() - last_ring; since < args.gap) {
      timer.expires_after(args.gap - since);
      co_await timer.async_wait(asio::use_awaitable);
      wake->dirty.store(false);
    }
    // Whether the last scan still holds: nothing in the tree moved since,
    // and every folder of it is watched.
    const bool stale = wake->tree.load() || !watches.covered();
    // On a sweep the held-rollout probe and the rest of the fingerprint
    // share one job and one list of the `codex` processes.
    std::optional<Fingerprint> got;
    if (sweep) {
      // Each half fails on its own: a failed probe gives an empty held set,
      // a failed fingerprint an empty fingerprint.
      auto sweep_job = [claude, codex, files = tree.files, stale] {
        const auto pids = cx::codex_pids();
        std::pair<std::set<std::string>, std::optional<Fingerprint>> out;
        try {
          // Without a `codex` process nothing is probed and no rollout listed.
          if (!pids.empty()) {
            const auto rollouts = stale ? cx::rollout_files(codex.dir).files : std::vector<fs::path>{};
            const auto live = codex_live::process_cache().get(pids, stale ? rollouts : *files);
            for (const auto& [thread, pid] : *live) out.first.insert(thread);
          }
        } catch (...) {
          out.first.clear();
        }
        try {
          out.second = rest_of(claude, codex, pids);
        } catch (...) {
          out.second.reset();
        }
        return out;
      };
      if (auto both = co_await args.pool->try_run(sweep_job)) {
        held = std::move(both->first);
        got = std::move(both->second);
      } else {
        held.clear();
      }
    }
    bool tree_ok = true;
    if (stale) tree_ok = co_await rescan();
    if (!sweep)
      if (auto r = co_await args.pool->try_run(rest_job)) got = std::move(*r);
    // A failed job gives an empty fingerprint as a whole.
    const bool failed = !got || !tree_ok;
    Fingerprint rest = failed ? Fingerprint{} : std::move(*got);
    for (const auto& thread : held) rest.insert({thread, 0, "codex-held"});
    bool tree_differs = false;
    if (failed)
      tree_differs = !last_tree.empty();
    else if (stale || !last_tree_current)
      tree_differs = tree.part != last_tree;
    last_tree_current = !failed && !tree_differs;
    if (rest != last_rest || tree_differs) {
      last_rest = std::move(rest);
      if (failed)
        last_tree.clear();
      else
        last_tree = tree.part;
      last_tree_current = !failed;
      last_ring = Clock::now();
      if (args.ring) args.ring();
    }
  }
}

void spawn(asio::any_io_executor ex, WatchArgs args) {
  asio::co_spawn(ex, run_watch(std::move(args)), asio::detached);
}

}  // namespace ombrel_runner::instance_watch
