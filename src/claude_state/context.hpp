// Context-window usage at the end of a Claude Code transcript tail.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel_claude_state {

struct ContextUsage {
  std::uint64_t used_tokens = 0;    // tokens in the context at the last counted record
  std::string model;                // model of the last counted response
  std::int64_t at_ms = 0;           // time of the last counted record, 0 when unknown
  bool over_200k = false;           // more than 200,000 tokens since the model last changed
  std::optional<std::int64_t> cache_at_ms;  // last refresh of the prompt cache
  std::uint32_t cache_ttl_s = 0;    // 300 or 3600; meaningful with `cache_at_ms`

  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

// None when the tail counts no response and no compaction.
std::optional<ContextUsage> context_from_tail(std::string_view tail);

}  // namespace ombrel_claude_state
