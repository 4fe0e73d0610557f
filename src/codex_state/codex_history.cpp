// The Codex CLI's prompt history, session index (thread names) and the
// recent sessions joined from history and rollouts.
#include <algorithm>

#include "claude_state/files.hpp"
#include "claude_state/json.hpp"
#include "claude_state/text.hpp"
#include "codex_state/sessions.hpp"

namespace ombrel_codex_state {

namespace fs = std::filesystem;
namespace cs = ombrel_claude_state;
namespace json = ombrel_claude_state::json;
namespace text = ombrel_claude_state::text;

namespace {

constexpr std::size_t kDefaultMax = 50;

// Calls `fn` with each trimmed, non-empty line of a file.
template <typename Fn>
void each_line(const fs::path& p, Fn&& fn) {
  cs::files::for_each_line(p, [&](std::string_view line) {
    line = text::trim(line);
    if (!line.empty()) fn(line);
  });
}

// Reads the named optional fields of a one-object line; null counts as
// absent, another type or a repeated field refuses the line.
struct Fields {
  // Empty when the line does not parse. The readers below dereference it unchecked, so callers
  // must test `ok` first.
  std::optional<json::StrictDoc> doc;
  bool ok = false;

  Fields(std::string_view line, std::initializer_list<std::string_view> keys) : doc(json::parse_strict(line)) {
    ok = doc && doc->value.is_object() && !doc->repeats_any("", keys);
  }
  // False when the field holds something other than a string or null.
  bool text(std::string_view key, std::optional<std::string>& out) const {
    // An absent field leaves `out` untouched and still succeeds, so each caller decides for itself
    // which fields are required.
    const json::Value* v = json::member(doc->value, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  }
  bool integer(std::string_view key, std::optional<std::int64_t>& out) const {
    const json::Value* v = json::member(doc->value, key);
    if (!v || v->is_null()) return true;
    out = json::as_i64(*v);
    return out.has_value();
  }
};

}  // namespace

// Folds the prompt log into one entry per session: the number of accepted lines, and the time and
// text of the newest. Lines with ts 100 "a", 90 "b" and 100 "c" give count 3, ts 100 and "c",
// since a tie goes to the later line. A line without an id or ts is skipped; one without text
// still counts, with an empty prompt.
std::unordered_map<std::string, HistoryEntry> load_codex_history(const CodexHome& home) {
  std::unordered_map<std::string, HistoryEntry> out;
  each_line(home.dir / "history.jsonl", [&](std::string_view line) {
    Fields f(line, {"session_id", "ts", "text"});
    std::optional<std::string> id, body;
    std::optional<std::int64_t> ts;
    if (!f.ok || !f.text("session_id", id) || !f.integer("ts", ts) || !f.text("text", body)) return;
    if (!id || id->empty() || !ts) return;
    std::string prompt = body ? text::lf_to_space(*body) : std::string();
    auto [it, fresh] = out.try_emplace(*id, HistoryEntry{std::move(prompt), *ts, 1});
    if (fresh) return;
    it->second.count += 1;
    if (*ts >= it->second.ts) {
      it->second.ts = *ts;
      // Built again from `body`, because `prompt` was moved into the temporary entry above whether
      // or not try_emplace used it.
      it->second.text = body ? text::lf_to_space(*body) : std::string();
    }
  });
  return out;
}

std::unordered_map<std::string, std::string> codex_last_prompts(const CodexHome& home) {
  std::unordered_map<std::string, std::string> out;
  // The returned map lives for the whole loop, so its texts can be moved out.
  for (auto& [id, e] : load_codex_history(home)) out.emplace(id, std::move(e.text));
  return out;
}

std::unordered_map<std::string, std::string> codex_thread_names(const CodexHome& home) {
  std::unordered_map<std::string, std::pair<std::string, std::string>> named;  // id → (time, name)
  each_line(home.dir / "session_index.jsonl", [&](std::string_view line) {
    Fields f(line, {"id", "thread_name", "updated_at"});
    std::optional<std::string> id, name, updated;
    if (!f.ok || !f.text("id", id) || !f.text("thread_name", name) || !f.text("updated_at", updated)) return;
    // A blank name is skipped, so it does not clear a name read earlier.
    if (!id || id->empty() || !name || text::blank(*name)) return;
    std::string at = updated.value_or("");
    auto it = named.find(*id);
    // Times are compared as text, which gives time order just for stamps of one sortable format. A
    // missing time is "" and sorts below the rest, so such a line cannot displace a dated name; on
    // equal times the later line wins.
    if (it != named.end() && it->second.first > at) return;
    named.insert_or_assign(*id, std::pair{std::move(at), std::move(*name)});
  });
  std::unordered_map<std::string, std::string> out;
  out.reserve(named.size());
  for (auto& [id, v] : named) out.emplace(id, std::move(v.second));
  return out;
}

// Makes one row per rollout whose meta can be read, fills it from the history, sorts newest first
// and then merges rows by session id. A session found in the history alone gets no row.
std::vector<RecentSession> codex_recent_sessions(const CodexHome& home, std::optional<std::size_t> max) {
  const auto history = load_codex_history(home);
  std::vector<RecentSession> rows;
  for (const auto& file : rollout_files(home.dir).files) {
    const auto meta = read_rollout_meta(file);
    if (!meta) continue;
    RecentSession r;
    r.session_id = meta->session_id;
    std::int64_t history_ms = 0;
    r.count = 1;
    if (auto it = history.find(meta->session_id); it != history.end()) {
      r.last_prompt = it->second.text;
      history_ms = it->second.ts * 1000;
      r.count = it->second.count;
    }
    std::int64_t file_ms = 0;
    if (meta->modified) file_ms = std::max<std::int64_t>(0, meta->modified->ms_since_epoch().value_or(0));
    // Takes the first positive source in this order: turn end, history, start; the file's time is
    // the last resort. With no turn end and a history ts of 1700000000, last_ts becomes
    // 1700000000000.
    if (meta->turn_end_ms && *meta->turn_end_ms > 0) {
      r.last_ts = *meta->turn_end_ms;
    } else if (history_ms > 0) {
      r.last_ts = history_ms;
    } else if (meta->started_ms > 0) {
      r.last_ts = meta->started_ms;
    } else {
      r.last_ts = file_ms;
    }
    r.first_ts = meta->started_ms > 0 ? meta->started_ms : r.last_ts;
    r.project = meta->cwd;
    r.path_style = cs::path_style_of(meta->cwd);
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const RecentSession& a, const RecentSession& b) {
    if (a.last_ts != b.last_ts) return a.last_ts > b.last_ts;
    return a.session_id < b.session_id;
  });
  std::vector<RecentSession> out;
  std::unordered_map<std::string, std::size_t> kept;
  for (auto& r : rows) {
    auto it = kept.find(r.session_id);
    if (it == kept.end()) {
      // The index is read before the push, so it names the slot the row is about to take. Unlike a
      // pointer, it stays valid when `out` grows.
      kept.emplace(r.session_id, out.size());
      out.push_back(std::move(r));
      continue;
    }
    RecentSession& k = out[it->second];
    // Rows come newest first, so the kept row already has the latest last_ts and a duplicate can
    // only lower first_ts. Rows with last and first times 900/500 and 400/100 leave 900/100.
    if (r.first_ts > 0 && (k.first_ts == 0 || k.first_ts > r.first_ts)) k.first_ts = r.first_ts;
  }
  const std::size_t limit = max.value_or(kDefaultMax);
  // Cut after the merge, so duplicates use up no places.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace ombrel_codex_state
