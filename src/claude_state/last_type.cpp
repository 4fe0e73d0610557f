/*
 * Finds what a transcript's end says about the agent's state. last_meaningful_type reads the
 * records from the last one backward, passes over quiet ones and returns a word for the first that
 * decides. Types and subtypes it does not know are passed over too, but collected by note_unlisted
 * until take_unlisted_record_types hands them out. That collection is shared by the whole process
 * and guarded by a mutex per list.
 */
#include "claude_state/last_type.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>

#include "claude_state/text.hpp"

namespace ombrel_claude_state {

namespace {

// Bounds the work on a long tail; blank and unreadable lines count as well.
constexpr std::size_t kMaxLines = 2000;
constexpr std::size_t kMaxUnlisted = 64;

// Records that say nothing about what the agent is doing.
constexpr std::array<std::string_view, 10> kQuietTypes = {
    "mode",       "ai-title",         "attachment",      "agent-name",
    "atis-latch", "cost-state",       "last-prompt",     "permission-mode",
    "queue-operation", "file-history-snapshot"};

// System subtypes answered as they stand.
constexpr std::array<std::string_view, 6> kDecidingSubtypes = {
    "interrupted", "away_summary", "turn_duration", "compact_boundary", "api_error_answer",
    "stop_hook_summary"};

// System subtypes passed over.
constexpr std::array<std::string_view, 4> kQuietSubtypes = {"informational", "local_command",
                                                             "bridge-session", "api_error"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// A name stays in seen after pending is emptied, so it is handed out once per process.
struct UnlistedNames {
  std::mutex mutex;
  std::unordered_set<std::string> seen;
  std::vector<std::string> pending;
};

UnlistedNames& names_of(UnlistedList list) {
  static UnlistedNames types;
  static UnlistedNames subtypes;
  return list == UnlistedList::types ? types : subtypes;
}

// The content rule: the type of the message's last block, else the record's.
std::string content_rule(const json::Value& rec, const std::string& type) {
  // For a message whose last block is a tool call this gives that block's type, not "assistant". A
  // text content, an empty list or a block without a type falls back to the record's type.
  if (const json::Value* msg = json::member(rec, "message")) {
    if (const json::Value* content = json::member(*msg, "content");
        content && content->is_array() && !content->empty()) {
      if (const std::string* t = json::string_member(content->back(), "type")) return *t;
    }
  }
  return type;
}

// The subtype rule of user and assistant records.
std::string subtype_rule(const json::Value& rec, const std::string& type) {
  if (const std::string* sub = json::string_member(rec, "subtype")) return *sub;
  return content_rule(rec, type);
}

}  // namespace

// Accepts the marker as plain text or as a single text block. It must be one line whose sole "]"
// is the last character, so "[Request interrupted by user] go on [x]" is taken as an ordinary
// prompt.
bool is_interrupt_marker(const json::Value* content) {
  if (!content) return false;
  std::string_view text;
  if (content->is_string()) {
    text = content->get_ref<const std::string&>();
  } else if (content->is_array() && content->size() == 1) {
    const json::Value& block = (*content)[0];
    const std::string* type = json::string_member(block, "type");
    if (!block.is_object() || !type || *type != "text") return false;
    if (const std::string* t = json::string_member(block, "text")) text = *t;
  } else {
    return false;
  }
  text = text::trim(text);
  // 28 is the length of the opening words, which leave room for more before the bracket.
  return text.size() >= 28 && text.starts_with("[Request interrupted by user") &&
         text.ends_with("]") && text.find('\n') == std::string_view::npos &&
         std::count(text.begin(), text.end(), ']') == 1;
}

void note_unlisted(UnlistedList list, const std::string& name) {
  UnlistedNames& n = names_of(list);
  std::lock_guard lock(n.mutex);
  // Once 64 names are known, new ones are dropped, so odd input cannot grow the set without end.
  if (n.seen.size() >= kMaxUnlisted) return;
  if (n.seen.insert(name).second) n.pending.push_back(name);
}

std::vector<std::string> take_unlisted_record_types() {
  std::vector<std::string> out;
  for (UnlistedList list : {UnlistedList::types, UnlistedList::subtypes}) {
    UnlistedNames& n = names_of(list);
    std::vector<std::string> pending;
    {
      // The swap keeps the lock short and empties the list in one step; copying into out happens
      // after it is released.
      std::lock_guard lock(n.mutex);
      pending.swap(n.pending);
    }
    out.insert(out.end(), std::make_move_iterator(pending.begin()),
               std::make_move_iterator(pending.end()));
  }
  return out;
}

// Returns an empty text when no record decides within the limit. A line that does not parse, such
// as one cut off at the start of the tail, is skipped.
std::string last_meaningful_type(std::string_view tail) {
  text::LinesBackward lines(tail);
  std::string_view line;
  // Set once the output of a local command has been met. Reading backward, the output comes before
  // the command that caused it.
  bool local_command = false;
  for (std::size_t visited = 0; visited < kMaxLines && lines.next(line); ++visited) {
    line = text::trim(line);
    if (line.empty()) continue;
    auto parsed = json::parse(line);
    if (!parsed || !json::nonempty_object(*parsed)) continue;
    const json::Value& rec = *parsed;
    const std::string* type_p = json::string_member(rec, "type");
    if (!type_p) continue;
    const std::string& type = *type_p;
    if (type.empty() || among(kQuietTypes, type)) continue;

    if (type == "user") {
      if (json::is_true(json::member(rec, "isCompactSummary"))) continue;
      if (json::is_true(json::member(rec, "isMeta"))) continue;
      if (const json::Value* msg = json::member(rec, "message")) {
        const json::Value* content = json::member(*msg, "content");
        // Tested ahead of the general rules, which would answer with the record's subtype or block
        // type instead.
        if (is_interrupt_marker(content)) return "interrupted";
        if (content && content->is_string()) {
          const auto& s = content->get_ref<const std::string&>();
          if (s.starts_with("<local-command-stdout>") || s.starts_with("<local-command-stderr>")) {
            local_command = true;
            continue;
          }
          // The command is skipped only if its output was seen after it; otherwise it decides like
          // any other prompt.
          if (s.starts_with("<command-name>") && local_command) continue;
        }
      }
      return subtype_rule(rec, type);
    }
    if (type == "assistant") {
      // Such a record looks like a normal answer, so the flag must be tested before the subtype
      // rule.
      if (json::is_true(json::member(rec, "isApiErrorMessage"))) return "api_error_answer";
      return subtype_rule(rec, type);
    }
    if (type == "system") {
      if (const std::string* sub = json::string_member(rec, "subtype")) {
        if (among(kDecidingSubtypes, *sub)) return *sub;
        // A known quiet subtype is passed over silently; an unknown one is noted first, with
        // "system/" in front.
        if (!among(kQuietSubtypes, *sub)) note_unlisted(UnlistedList::subtypes, "system/" + *sub);
        continue;
      }
      return content_rule(rec, type);
    }
    // An unknown type does not decide, so the search goes on to the record before it.
    note_unlisted(UnlistedList::types, type);
  }
  return {};
}

}  // namespace ombrel_claude_state
