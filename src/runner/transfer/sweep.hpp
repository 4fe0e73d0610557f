// The tidy-up of the transfer tree at each runner start: session folders
// and anything unexpected go; conversation folders stay while their agent's
// own files still hold the conversation (or cannot tell), within 1 GiB of
// files in all, oldest files going first.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "claude_state/transcript.hpp"
#include "codex_state/sessions.hpp"
#include "runner/transfer/root.hpp"

namespace ombrel_runner::transfer {

inline constexpr std::uint64_t kKeptBytes = 1'073'741'824;

enum class Agent { Claude, Codex };
enum class ConversationState { Present, Gone, Unknown };

// Each home folder is indexed at most once per sweep.
struct IndexCaches {
  std::map<std::string, ombrel_claude_state::TranscriptIndex> claude;
  std::map<std::string, ombrel_codex_state::RolloutIndex> codex;
};

ConversationState conversation_state(IndexCaches& caches, Agent agent, const std::string& home,
                                     std::string_view conversation_id);

// Runs once at start, before any session or connection exists. Logs and
// reports nothing; every failure leaves its entry as it is.
void sweep(const TransferConfig& config);

}  // namespace ombrel_runner::transfer
