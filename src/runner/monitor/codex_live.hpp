// Which Codex threads are live: the rollout files the running `codex`
// processes hold open, behind a cache kept while the set of processes and
// of rollout names stays the same. Also the holder checks of one
// conversation for the take-over and the resume guard (uncached).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "claude_state/home.hpp"
#include "codex_state/home.hpp"

namespace ombrel_runner::codex_live {

// Thread id to the pid of the `codex` process that holds its rollout.
using LiveMap = std::unordered_map<std::string, std::uint32_t>;
using SharedLive = std::shared_ptr<const LiveMap>;

struct Key {
  std::vector<std::uint32_t> pids;  // ascending
  std::uint64_t names_hash = 0;     // of the final components, in any order
  friend bool operator==(const Key&, const Key&) = default;
};

// Insensitive to the order of both lists and to the folders of the paths.
Key key_of(std::vector<std::uint32_t> pids, const std::vector<std::filesystem::path>& rollouts);

class CodexLive {
 public:
  // The stored map when the key matches; otherwise probes under the lock (at
  // most one probe at a time) and stores the answer only when every pid
  // held a rollout.
  SharedLive get(const std::vector<std::uint32_t>& pids, const std::vector<std::filesystem::path>& rollouts);
  std::uint64_t probes() const { return probes_; }

 private:
  std::mutex mutex_;
  std::optional<std::pair<Key, SharedLive>> entry_;
  std::uint64_t probes_ = 0;
};

CodexLive& process_cache();

// No `codex` process: an empty map, nothing probed, the cache untouched.
SharedLive live_map(const std::vector<std::filesystem::path>& rollouts, CodexLive& cache = process_cache());

struct ConversationHolder {
  std::uint32_t pid = 0;
  std::optional<bool> busy;       // Claude Code only
  std::optional<bool> confirmed;  // Claude Code only: the record's start token is the pid's now
  friend bool operator==(const ConversationHolder&, const ConversationHolder&) = default;
};

// The process that holds a conversation now, for the take-over check.
// `agent` is "codex" or a Claude Code kind.
std::optional<ConversationHolder> conversation_holder(std::string_view agent, std::string_view conversation,
                                                      const ombrel_claude_state::ClaudeHome& claude,
                                                      const ombrel_codex_state::CodexHome& codex);

// The pid of the `codex` process holding the conversation's rollout.
std::optional<std::uint32_t> codex_holder(const ombrel_codex_state::CodexHome& codex, std::string_view conversation);

}  // namespace ombrel_runner::codex_live
