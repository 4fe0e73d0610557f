/*
 * Keeps the last parsed prompt history behind a mutex and hands out shared pointers, so a map a
 * caller holds survives its replacement in the cache.
 */
#include "runner/monitor/claude_prompts.hpp"

#include "claude_state/history.hpp"
#include "runner/fs_stamp.hpp"

namespace ombrel_runner::claude_prompts {

SharedPrompts PromptCache::last_prompts(const ombrel_claude_state::ClaudeHome& home) {
  // Taken before the read: a write in between leaves an older stamp on newer data, which merely
  // causes another read.
  auto stamp = fs_stamp::stamp((home.dir / "history.jsonl").string());
  if (stamp.empty()) return std::make_shared<const PromptMap>();
  std::lock_guard lock(mutex_);
  if (slot_ && slot_->first == stamp) return slot_->second;
  // Read under the lock: callers that see the same change read it once.
  auto map = std::make_shared<const PromptMap>(ombrel_claude_state::last_prompts(home));
  slot_.emplace(std::move(stamp), map);
  return map;
}

PromptCache& process_cache() {
  static PromptCache cache;
  return cache;
}

SharedPrompts last_prompts(const ombrel_claude_state::ClaudeHome& home) {
  return process_cache().last_prompts(home);
}

}  // namespace ombrel_runner::claude_prompts
