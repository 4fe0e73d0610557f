// The Codex CLI's sessions: rollout files (`sessions/**/rollout-*.jsonl`
// under its home) with their meta, the prompt history, thread names, and the
// recent sessions built from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "claude_state/files.hpp"
#include "claude_state/history.hpp"
#include "codex_state/home.hpp"

namespace ombrel_codex_state {

using ombrel_claude_state::RecentSession;
using ombrel_claude_state::files::FileTime;

// ---- rollout index ---------------------------------------------------------

// One entry of a folder listing: its name, and the entry type the listing
// reported (a `d_type` value; DT_UNKNOWN when it gave none). Nothing for an
// entry that could not be read.
struct DirEntry {
  std::string name;
  unsigned char type = 0;
};
using Listing = std::vector<std::optional<DirEntry>>;
using ListDir = std::function<std::optional<Listing>(const std::filesystem::path&)>;

// The system's plain folder listing.
std::optional<Listing> list_dir(const std::filesystem::path& dir);

struct RolloutFiles {
  std::vector<std::filesystem::path> files;
  bool complete = false;
};

// Through the given listing; the overload without one reads each folder
// relative to its parent's descriptor (`scan_rollouts`), with the same result.
RolloutFiles rollout_files(const std::filesystem::path& home, const ListDir& list);
RolloutFiles rollout_files(const std::filesystem::path& home);

// A folder of the rollout tree as it was listed, with its identity.
struct ScannedFolder {
  std::filesystem::path path;
  std::uint64_t dev = 0, ino = 0;
};

// What `rollout_files` lists, with what watching the tree needs: every
// folder listed (the sessions folder first) and, when asked, each file's
// modification time.
struct RolloutScan {
  std::vector<std::filesystem::path> files;
  // One per file when times were asked for: milliseconds since the epoch
  // (seconds times 1000 plus whole milliseconds), -1 when the file's
  // metadata cannot be read or its time lies before the epoch.
  std::vector<std::int64_t> modified_ms;
  std::vector<ScannedFolder> folders;
  // Some rollout is a symbolic link or has more than one name: it can be
  // written without any event in the tree's folders. Told only with times.
  bool linked = false;
  bool complete = false;
};

RolloutScan scan_rollouts(const std::filesystem::path& home, bool with_times);

// Whether five pieces are the hex groups of a session id (8-4-4-4-12 digits, either case).
bool uuid_groups(std::span<const std::string_view, 5> groups);

// The session id at the end of a rollout file name, case kept.
std::optional<std::string> session_id_from_filename(const std::filesystem::path& p);

struct RolloutIndex {
  std::vector<std::filesystem::path> files;
  std::unordered_map<std::string, std::size_t> by_session;
  bool complete = false;

  static RolloutIndex build(const CodexHome& home);
  const std::filesystem::path* by_id(std::string_view session_id) const;
};

// ---- rollout meta ----------------------------------------------------------

struct RolloutUsage {
  std::uint64_t total_tokens = 0;
  std::uint64_t context_window = 0;
  std::int64_t at_ms = 0;
  friend bool operator==(const RolloutUsage&, const RolloutUsage&) = default;
};

struct RolloutMeta {
  std::string session_id;
  std::string cwd;
  std::string cwd_key;
  std::int64_t started_ms = 0;
  bool subagent = false;
  std::optional<FileTime> modified;
  std::string state;  // "task_started", "task_complete" or empty
  std::optional<RolloutUsage> usage;
  std::optional<std::int64_t> turn_end_ms;
  friend bool operator==(const RolloutMeta&, const RolloutMeta&) = default;
};

// The comparison key of a working folder, links resolved; cached.
std::string cwd_key_of(std::string_view cwd);

// Nothing when the file is not a readable Codex rollout.
std::optional<RolloutMeta> read_rollout_meta(const std::filesystem::path& path);

// The tail scanners.
std::optional<RolloutUsage> rollout_usage(std::string_view tail);
std::optional<std::int64_t> rollout_turn_end(std::string_view tail);
std::string rollout_state(std::string_view tail);

// ---- history, thread names, recent sessions --------------------------------

struct HistoryEntry {
  std::string text;
  std::int64_t ts = 0;  // seconds
  std::uint32_t count = 0;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

std::unordered_map<std::string, HistoryEntry> load_codex_history(const CodexHome& home);
std::unordered_map<std::string, std::string> codex_last_prompts(const CodexHome& home);
std::unordered_map<std::string, std::string> codex_thread_names(const CodexHome& home);
std::vector<RecentSession> codex_recent_sessions(const CodexHome& home,
                                                 std::optional<std::size_t> max = std::nullopt);

}  // namespace ombrel_codex_state
