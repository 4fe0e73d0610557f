// The last prompt of every Claude Code session, read from its prompt history
// at most once per change of the file.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "claude_state/home.hpp"

namespace ombrel_runner::claude_prompts {

// Session id to its last prompt; shared read-only by every holder.
using PromptMap = std::unordered_map<std::string, std::string>;
using SharedPrompts = std::shared_ptr<const PromptMap>;

// The cache of the last read: (change stamp, map). Tests make their own;
// the process has one default.
class PromptCache {
 public:
  SharedPrompts last_prompts(const ombrel_claude_state::ClaudeHome& home);

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::string, SharedPrompts>> slot_;
};

PromptCache& process_cache();

// `history.jsonl` of the home: an empty map when it cannot be examined (the
// cache kept as it is), the cached map while its stamp is unchanged.
SharedPrompts last_prompts(const ombrel_claude_state::ClaudeHome& home);

}  // namespace ombrel_runner::claude_prompts
