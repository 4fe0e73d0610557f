// Claude Code's prompt history (`history.jsonl` under its home): last prompts,
// recently used project folders and the recent conversations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "claude_state/home.hpp"

namespace ombrel_claude_state {

struct HistoryRecord {
  std::optional<std::string> display;
  std::optional<std::string> project;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> timestamp;
  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

// One recent conversation; the Codex list uses the same row.
struct RecentSession {
  std::string session_id;
  std::string project;
  std::string last_prompt;
  std::string custom_title;
  std::string ai_title;
  std::int64_t last_ts = 0;
  std::int64_t first_ts = 0;
  std::uint32_t count = 0;
  std::uint8_t path_style = 2;
  friend bool operator==(const RecentSession&, const RecentSession&) = default;
};

// 0 for "/…", 1 for a drive path "X:…", 2 otherwise.
std::uint8_t path_style_of(std::string_view project);

// One history line (already trimmed); nothing when unreadable.
std::optional<HistoryRecord> parse_history_line(std::string_view line);

std::vector<HistoryRecord> load_history(const ClaudeHome& home);
std::unordered_map<std::string, std::string> last_prompts(const ClaudeHome& home);
std::vector<std::string> ranked_projects(const ClaudeHome& home);
std::vector<RecentSession> recent_sessions(const ClaudeHome& home,
                                           std::optional<std::size_t> limit = std::nullopt);

}  // namespace ombrel_claude_state
