// The instance watcher: notices when agent instances change outside any
// client's request (a Claude Code instance starts, ends or changes its id or
// status; a `codex` process starts or ends; a rollout is created, written or
// held open; the Codex history is written) and rings the recent-sessions
// bell then.
//
// Folder events only wake the task; every pass computes a fingerprint of
// all it cares about and rings only when that differs from the last one.
// The rollout tree's part of it is taken again only when a watch of the tree
// reported something or some folder of it is not watched, so that an idle
// sweep does not walk thousands of rollouts. A 2 s sweep covers what no
// event shows (processes) and folders that cannot be watched yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "claude_state/home.hpp"
#include "codex_state/home.hpp"
#include "common/async/blocking_pool.hpp"
#include "runner/monitor/codex_live.hpp"

namespace ombrel_runner::instance_watch {

struct FingerprintEntry {
  std::string text;
  std::int32_t number = 0;
  std::string tag;
  friend auto operator<=>(const FingerprintEntry&, const FingerprintEntry&) = default;
};
using Fingerprint = std::set<FingerprintEntry>;

// The live Claude instances, the `codex` processes, the rollout names, the
// Codex history's stamp and the newest rollout write (in 5 s steps); without
// the held entries. Blocks.
Fingerprint fingerprint(const ombrel_claude_state::ClaudeHome& claude, const ombrel_codex_state::CodexHome& codex);

// The threads whose rollouts live `codex` processes hold open, sorted.
std::set<std::string> held_threads(const ombrel_codex_state::CodexHome& codex,
                                   codex_live::CodexLive& cache = codex_live::process_cache());

struct WatchArgs {
  ombrel_claude_state::ClaudeHome claude;
  ombrel_codex_state::CodexHome codex;
  std::shared_ptr<ombrel_config_common::async::BlockingPool> pool;
  // Rings the recent-sessions bell.
  std::function<void()> ring;
  std::chrono::milliseconds sweep{2000};
  std::chrono::milliseconds settle{150};
  std::chrono::milliseconds gap{1000};
  // Called once the first fingerprint is taken (tests wait for it).
  std::function<void()> started;
};

boost::asio::awaitable<void> run_watch(WatchArgs args);

// Starts `run_watch` on `ex` and returns at once.
void spawn(boost::asio::any_io_executor ex, WatchArgs args);

}  // namespace ombrel_runner::instance_watch
