/*
 * Looks up the name a user gave a session. user_session_name asks the live records first and then
 * read_job_name, which finds the state file and hands its text to parse_job_name. Failures on the
 * way give no name, not an error.
 */
#include "claude_state/jobs.hpp"

#include "claude_state/files.hpp"
#include "claude_state/json.hpp"
#include "claude_state/text.hpp"

namespace ombrel_claude_state {

// A name counts only when its source is "user" and it is not blank; it is returned untrimmed.
std::optional<std::string> parse_job_name(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  if (doc->repeats_any("", {"name", "nameSource"})) return std::nullopt;
  const json::Value* name = json::member(doc->value, "name");
  const json::Value* source = json::member(doc->value, "nameSource");
  for (const json::Value* v : {name, source})
    if (v && !v->is_string() && !v->is_null()) return std::nullopt;
  if (!name || !name->is_string() || !source || !source->is_string()) return std::nullopt;
  if (source->get_ref<const std::string&>() != "user") return std::nullopt;
  const auto& n = name->get_ref<const std::string&>();
  if (text::blank(n)) return std::nullopt;
  return n;
}

std::optional<std::string> read_job_name(const ClaudeHome& home, std::string_view session_id) {
  // Takes the part before the first dash, so "ab12-cd" gives "ab12"; an id without a dash is used
  // whole.
  const std::string_view key = session_id.substr(0, session_id.find('-'));
  if (key.empty()) return std::nullopt;
  // The key becomes a folder name: it must not lead out of `jobs`.
  if (key == "." || key == ".." || key.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return std::nullopt;
  auto bytes = files::read_whole(home.dir / "jobs" / std::string(key) / "state.json",
                                 files::kSmallFileCap);
  if (!bytes) return std::nullopt;
  return parse_job_name(*bytes);
}

// The first matching live record in list order wins. A match with a blank name or another source
// does not end the search.
std::optional<std::string> user_session_name(const ClaudeHome& home,
                                             const std::vector<ClaudeInstance>& live,
                                             std::string_view session_id) {
  for (const auto& inst : live) {
    if (inst.session_id == session_id && inst.name_source == "user" && !text::blank(inst.name))
      return inst.name;
  }
  return read_job_name(home, session_id);
}

}  // namespace ombrel_claude_state
