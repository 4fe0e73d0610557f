// The agents' files read for the client lists: the recent conversations a
// user can resume or take over, and titles for restorable sessions. Each
// runs once per request on the blocking pool and reads afresh through the
// readers' caches.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claude_state/home.hpp"
#include "claude_state/instances.hpp"
#include "codex_state/home.hpp"
#include "proto/session_record.hpp"
#include "runner/monitor/codex_live.hpp"
#include "runner/session/context_fill.hpp"
#include "runner/session/handle.hpp"
#include "runner/session/types.hpp"

namespace ombrel_runner::list_scans {

// What the scan is told of each session of the runner.
struct OwnSessionRef {
  std::optional<std::string> cwd;
  session::SessionId session;
  bool is_codex = false;
  std::optional<std::string> agent_session_id;
};

// A text says something when it holds a letter or a digit (any script).
bool says_something(std::string_view text);

// "wsl" for "/…", "win" for a letter and ":" and more, else "unknown".
std::string_view machine_of(std::string_view folder);

// The recent conversations of both agents and the outside Claude instances,
// newest first (then by id), at most `limit` (50 per agent without one).
std::vector<ombrel_proto::RecentSession> recent_scan(std::optional<std::size_t> limit,
                                                     const ombrel_claude_state::ClaudeHome& claude,
                                                     const ombrel_codex_state::CodexHome& codex,
                                                     const std::vector<OwnSessionRef>& own,
                                                     const std::vector<std::filesystem::path>& roots,
                                                     codex_live::CodexLive& live = codex_live::process_cache());

// What the resume check needs of the Claude home for one conversation: the
// live instances here, the records written from another pid domain, and
// whether such a record of that conversation belongs to a live process.
struct ClaudeInstanceLists {
  std::vector<ombrel_claude_state::ClaudeInstance> live;
  std::vector<ombrel_claude_state::ClaudeInstance> foreign;
  bool foreign_alive = false;
};
ClaudeInstanceLists claude_instance_lists(const ombrel_claude_state::ClaudeHome& claude, std::string_view conversation);

// What the sessions list shows of one live session that the agents' files
// decide, and what it takes from the session.
struct ListingInput {
  std::optional<std::string> cwd;
  std::optional<std::string> agent_session_id;
  bool is_codex = false;
  bool ended = false;  // the program ended and no restart is under way
  session::Activity published = session::Activity::Unknown;
  std::string published_title;
  std::string user_name;
  context::Launch launch;
  std::optional<std::int32_t> agent_pid;
  std::optional<std::int32_t> child_pid;
  std::optional<std::chrono::nanoseconds> interrupted_at;
  // The session link's last report, merged into the fill as the agent
  // monitor merges it, so that the list's context event and the monitor's
  // say the same.
  std::optional<session::LinkReport> link_report;
};

struct ListingRow {
  session::Activity state = session::Activity::Running;
  std::string title;
  std::string session_name;
  std::string last_prompt;
  std::string agent_uuid;
  std::int64_t last_active_ms = 0;
  std::optional<context::Fill> fill;
  std::string peer_ref;
  std::string peer_name;
};

// One row per input, in order.
std::vector<ListingRow> listing_scan(const std::vector<ListingInput>& sessions,
                                     const ombrel_claude_state::ClaudeHome& claude,
                                     const ombrel_codex_state::CodexHome& codex);

// One (id, title) per id, in order: the user's job name, else the
// transcript's titles; only titles that say something.
std::vector<std::pair<std::string, std::optional<std::string>>> restorable_titles(
    const ombrel_claude_state::ClaudeHome& claude, const std::vector<std::string>& ids);

}  // namespace ombrel_runner::list_scans
