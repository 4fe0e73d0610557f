// The last meaningful record type of a Claude Code transcript tail: what the
// last record that says something about the agent's activity was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "claude_state/json.hpp"

namespace ombrel_claude_state {

// One of the two process-wide lists of record names no rule knows.
enum class UnlistedList { types, subtypes };

// Scans at most 2,000 lines from the end of `tail`; empty when none decided.
std::string last_meaningful_type(std::string_view tail);

// True when a message "content" (nullptr: absent) is the marker of a turn the
// user interrupted.
bool is_interrupt_marker(const json::Value* content);

// Notes a name in one list, once per process, at most 64 names per list.
void note_unlisted(UnlistedList list, const std::string& name);

// The names noted since the last call: record types, then "system/<subtype>".
std::vector<std::string> take_unlisted_record_types();

}  // namespace ombrel_claude_state
