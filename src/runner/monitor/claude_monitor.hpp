// The agent monitor: what every live session's agent is doing, read from the
// agents' own files once per period and carried into the sessions (their
// activity, name, waiting flag, compaction time, conversation and bound
// process) and out to the clients ("context" and "activity" events, and a
// notice on the sessions-changed broadcast when the list shows something new).
//
// `scan_sessions` does all the reading, on the blocking pool, from plain
// copies; `Monitor::pass` is the loop around it: it copies views under the
// sessions lock, applies the scan's follows, pins and moves, sends each
// session its activity and publishes what changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "claude_state/home.hpp"
#include "claude_state/instances.hpp"
#include "claude_state/transcript.hpp"
#include "codex_state/home.hpp"
#include "common/async/blocking_pool.hpp"
#include "runner/monitor/claude_follow.hpp"
#include "runner/monitor/claude_peer.hpp"
#include "runner/monitor/claude_prompts.hpp"
#include "runner/monitor/codex_live.hpp"
#include "runner/monitor/codex_monitor.hpp"
#include "runner/session/changes.hpp"
#include "runner/session/context_fill.hpp"
#include "runner/session/sessions.hpp"

namespace ombrel_runner::claude_monitor {

using session::Activity;
using session::SessionId;
using Clock = std::chrono::system_clock;
using ombrel_claude_state::files::FileTime;

inline constexpr std::chrono::milliseconds kDefaultPeriod{2000};

// ---- reading one Claude session ---------------------------------------------

struct MetaReading {
  std::string title;
  std::string last_type;
  Activity activity = Activity::Unknown;  // Working, Waiting or Unknown
  FileTime modified;
};

struct MetaStatus {
  std::string title;
  bool compacted = false;
  std::uint8_t freshness = 0;
  Activity activity = Activity::Unknown;
  friend bool operator==(const MetaStatus&, const MetaStatus&) = default;
};

// The transcript of the id, else the newest transcript of the folder whose
// recorded folder is the same (the first on a tie), and its activity now.
std::optional<MetaReading> resolve_meta(const ombrel_claude_state::TranscriptIndex& index,
                                        const std::optional<std::string>& folder,
                                        const std::optional<std::string>& id, Clock::time_point now);

// `resolve_meta` settled by a live instance's "idle"/"busy" status, or turned
// by the user's last interrupt (a duration since the epoch).
std::optional<MetaStatus> resolve_meta_status_compacted(
    const ombrel_claude_state::TranscriptIndex& index, const std::vector<ombrel_claude_state::ClaudeInstance>& live,
    const std::optional<std::string>& folder, const std::optional<std::string>& id, Clock::time_point now,
    std::optional<std::chrono::nanoseconds> interrupted_at);

// ---- the scan -----------------------------------------------------------------

struct ScanInput {
  context::Launch launch;
  std::optional<std::string> cwd;
  std::optional<std::string> agent_session_id;
  bool is_codex = false;
  std::optional<std::chrono::nanoseconds> interrupted_at;
};

struct PeerCandidate {
  std::optional<std::int32_t> agent_pid;
  std::optional<std::int32_t> child_pid;
  std::optional<std::string> agent_session_id;
  SessionId session;
};

struct ScanRequest {
  ombrel_claude_state::ClaudeHome claude;
  ombrel_codex_state::CodexHome codex;
  bool claude_on = false;
  bool codex_on = false;
  std::vector<ScanInput> sessions;
  std::vector<claude_follow::Followed> follow;
  std::vector<PeerCandidate> peers;
  std::vector<codex_monitor::UnpinnedCodexSession> unpinned;
  std::vector<codex_monitor::PinnedCodexSession> pinned;
  codex_monitor::Claimed claimed;
};

struct SessionReading {
  std::optional<context::Fill> fill;
  std::string name;
  std::string prompt;
  std::int64_t last_active_ms = 0;
  bool waiting = false;
  bool compacted = false;
  std::optional<Activity> activity;
  std::uint8_t freshness = 0;
  friend bool operator==(const SessionReading&, const SessionReading&) = default;
};

using PeerMap = std::unordered_map<SessionId, claude_peer::Peer>;

struct ScanResult {
  std::vector<SessionReading> readings;
  std::vector<codex_monitor::ThreadPin> pins;
  std::vector<codex_monitor::ThreadPin> moves;
  std::vector<claude_follow::FollowStep> follows;
  PeerMap peers;
};

// The process-wide caches and the ancestry test the scan uses; tests hand
// in their own.
struct ScanParts {
  context::FillCaches fill = {};
  claude_prompts::PromptCache& prompts = claude_prompts::process_cache();
  codex_live::CodexLive& live = codex_live::process_cache();
  claude_follow::Ancestry descends = claude_follow::descends_from;
};

// Reads the agents' files for every session; never fails (what cannot be
// read is absent, empty or 0). Blocks: run it on the blocking pool.
ScanResult scan_sessions(const ScanRequest& request, const ScanParts& parts = {});

// ---- the task -------------------------------------------------------------------

struct MonitorArgs {
  std::shared_ptr<session::Sessions> sessions;
  ombrel_claude_state::ClaudeHome claude;
  ombrel_codex_state::CodexHome codex;
  std::chrono::milliseconds period = kDefaultPeriod;
  session::Changes changes;
  session::Events events;
  std::shared_ptr<ombrel_config_common::async::BlockingPool> pool;
  // The scan; tests replace it (with one that throws, for one).
  std::function<ScanResult(const ScanRequest&)> scan;
};

// The state one pass leaves for the next.
class Monitor {
 public:
  explicit Monitor(MonitorArgs args);

  // One pass: copy, scan, apply, publish.
  boost::asio::awaitable<void> pass();

  const MonitorArgs& args() const { return args_; }

 private:
  struct Listed {
    std::string name;
    std::string prompt;
    std::optional<Activity> activity;
    friend bool operator==(const Listed&, const Listed&) = default;
  };

  MonitorArgs args_;
  std::optional<std::unordered_map<SessionId, Listed>> last_listing_;
  std::optional<PeerMap> last_peers_;
  std::unordered_map<SessionId, context::Fill> sent_contexts_;
  std::unordered_map<SessionId, std::int64_t> sent_activity_;
};

// Runs a pass at every tick (the first at once; missed ticks are caught up
// one after another) for the life of the runtime.
boost::asio::awaitable<void> run_monitor(MonitorArgs args);

// Starts `run_monitor` on `ex` as the task "agent monitor" and returns at
// once. A zero period is replaced by the default, with a warning.
void spawn_monitor(boost::asio::any_io_executor ex, MonitorArgs args);

}  // namespace ombrel_runner::claude_monitor
