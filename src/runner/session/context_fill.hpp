// The context fill of one agent session: tokens in the context, the window
// and where it came from, the auto-compact point, the model and the prompt
// cache. Built from the agent's own files (transcript or rollout), what the
// session was launched with and the Claude settings files that apply to it;
// merged with the agent's live report by `sources::context`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "claude_state/transcript.hpp"
#include "codex_state/sessions.hpp"
#include "proto/event.hpp"
#include "runner/session/context.hpp"
#include "runner/session/types.hpp"

namespace ombrel_runner::context {

inline constexpr std::uint64_t kStandardWindow = 200'000;
inline constexpr std::uint64_t kLargeWindow = 1'000'000;

// ---- windows and settings ---------------------------------------------------

struct NativeWindow {
  std::string_view model;
  std::string_view note;  // where the figure was read
  std::uint64_t window;
  std::string_view checked;
};
extern const std::vector<NativeWindow> NATIVE_WINDOWS;

// The first row whose model equals the text or is followed in it by "-".
std::optional<std::uint64_t> native_window(std::string_view model);

// The settings files that apply, earlier ones first: the folder's
// .claude/settings.local.json and .claude/settings.json, then the
// configuration folder's settings.json.
std::vector<std::filesystem::path> claude_settings_paths(const std::optional<std::filesystem::path>& cwd,
                                                         const std::filesystem::path& config_dir);

struct ClaudeSettings {
  std::optional<std::string> model;
  std::optional<std::uint64_t> auto_compact_window;
  friend bool operator==(const ClaudeSettings&, const ClaudeSettings&) = default;
};

// Settings files by (path, size, modification time). Only files at least 3 s
// old are cached; 1024 entries at most, cleared whole when full.
class SettingsCache {
 public:
  ClaudeSettings read(const std::filesystem::path& path);
  std::size_t size();

 private:
  struct Key {
    std::string path;
    std::uint64_t size;
    std::int64_t sec;
    std::int64_t nsec;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  std::mutex mutex_;
  std::unordered_map<Key, ClaudeSettings, KeyHash> map_;
};

SettingsCache& process_settings_cache();

// One settings file: read non-blocking, regular files of 1 MiB at most, a
// JSON object; anything else gives empty settings.
ClaudeSettings read_claude_settings(const std::filesystem::path& path);

struct Window {
  std::uint64_t tokens = 0;
  std::string_view source;
  friend bool operator==(const Window&, const Window&) = default;
};

// Past 200,000 tokens: 1,000,000 "usage"; a launch model ending "[1m]":
// 1,000,000 "launch"; the reading's model in the native table: "model".
std::optional<Window> window_for(bool above, const std::optional<std::string>& launch_model,
                                 std::string_view reading_model);

// ---- the fill ---------------------------------------------------------------

struct CacheWrite {
  std::uint64_t at_ms = 0;
  std::uint32_t ttl_s = 0;
  friend bool operator==(const CacheWrite&, const CacheWrite&) = default;
};

struct Fill {
  std::uint64_t used_tokens = 0;
  std::uint64_t window_tokens = 0;  // 0: unknown
  std::string_view window_source;   // "usage", "launch", "model", "rollout", "agent" or ""
  std::uint64_t at = 0;
  std::string model;
  std::uint64_t compact_tokens = 0;
  std::optional<CacheWrite> cache;
  std::optional<std::uint8_t> compact_at_percent;
  std::string compact_at_source;
  std::optional<std::uint32_t> bg_tasks;
  std::optional<std::uint32_t> agents;
  std::optional<std::uint32_t> forks;

  ombrel_proto::Event event(const session::SessionId& session_id, std::uint64_t now_ms) const;
  friend bool operator==(const Fill&, const Fill&) = default;
};

// The last reading of each agent, so that a pass whose files say nothing
// keeps the last figures. 4096 agents at most, cleared whole when full.
class Readings {
 public:
  struct Reading {
    std::uint64_t used = 0;
    std::uint64_t at = 0;
    std::optional<std::string> model;
  };
  struct Answer {
    std::uint64_t used = 0;
    std::uint64_t at = 0;
    std::optional<std::string> model;
    std::uint64_t window = 0;
    bool above = false;
    bool warned = false;
  };

  Answer remember(const std::string& agent_id, const Reading& reading, bool above, std::uint64_t window);
  // Logs the larger-than-window warning the first time for an agent that
  // has an entry.
  void warn_larger_than_window(const std::string& agent_id, std::uint64_t used, std::string_view model);
  std::size_t size();

 private:
  struct Entry {
    std::uint64_t used = 0;
    std::uint64_t at = 0;
    std::optional<std::string> model;
    std::uint64_t window = 0;
    bool above = false;
    bool warned = false;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> map_;
};

Readings& process_readings();

// The process-wide caches a fill uses; tests hand in fresh ones.
struct FillCaches {
  Readings& readings = process_readings();
  SettingsCache& settings = process_settings_cache();
};

// The fill of one session from its agent's files; none without an agent id
// or without any reading, now or remembered.
std::optional<Fill> fill_for(bool is_codex, const std::optional<std::string>& agent_id,
                             const std::optional<std::filesystem::path>& cwd, const Launch& launch,
                             const std::filesystem::path& claude_config_dir,
                             const ombrel_claude_state::TranscriptIndex& transcripts,
                             const ombrel_codex_state::RolloutIndex& rollouts, FillCaches caches = {});

}  // namespace ombrel_runner::context
