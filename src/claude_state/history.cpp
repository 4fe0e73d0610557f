#include "claude_state/history.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "claude_state/files.hpp"
#include "claude_state/json.hpp"
#include "claude_state/text.hpp"
#include "claude_state/transcript.hpp"

namespace ombrel_claude_state {

namespace {

constexpr std::size_t kDefaultLimit = 50;

// A text field: absent or null is nothing; another type refuses the line.
bool read_text(const json::Value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_time(const json::Value* v, std::optional<std::int64_t>& out) {
  if (!v || v->is_null()) return true;
  out = json::as_i64(*v);
  return out.has_value();
}

std::string prompt_text(const HistoryRecord& r) {
  return r.display ? text::lf_to_space(*r.display) : std::string();
}

}  // namespace

std::uint8_t path_style_of(std::string_view p) {
  if (p.starts_with("/")) return 0;
  if (p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':')
    return 1;
  return 2;
}

std::optional<HistoryRecord> parse_history_line(std::string_view line) {
  auto doc = json::parse_strict(line);
  if (!doc) return std::nullopt;
  const json::Value& v = doc->value;
  HistoryRecord r;
  if (v.is_array()) {
    if (v.size() != 4) return std::nullopt;
    if (!read_text(&v[0], r.session_id) || !read_time(&v[1], r.timestamp) ||
        !read_text(&v[2], r.project) || !read_text(&v[3], r.display))
      return std::nullopt;
    return r;
  }
  if (!v.is_object()) return std::nullopt;
  if (doc->repeats_any("", {"display", "project", "sessionId", "timestamp"})) return std::nullopt;
  if (!read_text(json::member(v, "display"), r.display) ||
      !read_text(json::member(v, "project"), r.project) ||
      !read_text(json::member(v, "sessionId"), r.session_id) ||
      !read_time(json::member(v, "timestamp"), r.timestamp))
    return std::nullopt;
  return r;
}

std::vector<HistoryRecord> load_history(const ClaudeHome& home) {
  std::vector<HistoryRecord> out;
  auto bytes = files::read_whole(home.dir / "history.jsonl");
  if (!bytes) return out;
  const std::string text = text::decode_lossy(*bytes);
  bytes.reset();
  text::Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    line = text::trim(line);
    if (line.empty()) continue;
    if (auto r = parse_history_line(line)) out.push_back(std::move(*r));
  }
  return out;
}

std::unordered_map<std::string, std::string> last_prompts(const ClaudeHome& home) {
  std::unordered_map<std::string, std::pair<std::int64_t, std::string>> latest;
  for (auto& r : load_history(home)) {
    if (!r.timestamp || !r.session_id || r.session_id->empty()) continue;
    auto [it, fresh] = latest.try_emplace(*r.session_id, *r.timestamp, prompt_text(r));
    if (!fresh && *r.timestamp >= it->second.first) it->second = {*r.timestamp, prompt_text(r)};
  }
  std::unordered_map<std::string, std::string> out;
  out.reserve(latest.size());
  for (auto& [id, p] : latest) out.emplace(id, std::move(p.second));
  return out;
}

std::vector<std::string> ranked_projects(const ClaudeHome& home) {
  std::unordered_map<std::string, std::int64_t> latest;
  for (auto& r : load_history(home)) {
    if (!r.timestamp || !r.project || r.project->empty()) continue;
    auto [it, fresh] = latest.try_emplace(*r.project, *r.timestamp);
    if (!fresh) it->second = std::max(it->second, *r.timestamp);
  }
  std::vector<std::pair<std::int64_t, std::string>> ranked;
  ranked.reserve(latest.size());
  for (auto& [p, t] : latest) ranked.emplace_back(t, p);
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (auto& [t, p] : ranked) out.push_back(std::move(p));
  return out;
}

std::vector<RecentSession> recent_sessions(const ClaudeHome& home, std::optional<std::size_t> limit_in) {
  // Fold the history into one row per session, in file order.
  std::vector<RecentSession> rows;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& r : load_history(home)) {
    if (!r.timestamp || !r.session_id || r.session_id->empty()) continue;
    const std::int64_t ts = *r.timestamp;
    auto [it, fresh] = at.try_emplace(*r.session_id, rows.size());
    if (fresh) {
      RecentSession s;
      s.session_id = *r.session_id;
      s.project = r.project.value_or("");
      s.last_prompt = prompt_text(r);
      s.last_ts = s.first_ts = ts;
      s.count = 1;
      rows.push_back(std::move(s));
      continue;
    }
    RecentSession& s = rows[it->second];
    s.count += 1;
    if (ts >= s.last_ts) {
      s.last_ts = ts;
      s.last_prompt = prompt_text(r);
      if (r.project && !r.project->empty()) s.project = *r.project;
    }
    if (ts < s.first_ts) s.first_ts = ts;
  }

  const auto transcripts = build_transcript_index(home);
  const std::size_t limit = limit_in.value_or(kDefaultLimit);
  if (limit == 0) return {};

  struct Ranked {
    std::int64_t activity;
    std::size_t row;
    const std::filesystem::path* transcript;
  };
  std::vector<Ranked> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto t = transcripts.find(rows[i].session_id);
    const std::filesystem::path* tp = t == transcripts.end() ? nullptr : &t->second;
    std::int64_t activity = rows[i].last_ts;
    if (tp) {
      std::optional<std::int64_t> mtime;
      if (auto st = files::stat(*tp); st && st->modified) mtime = st->modified->ms_since_epoch();
      activity = std::max(activity, mtime.value_or(std::numeric_limits<std::int64_t>::max()));
    }
    order.push_back({activity, i, tp});
  }
  std::sort(order.begin(), order.end(), [&](const Ranked& a, const Ranked& b) {
    if (a.activity != b.activity) return a.activity > b.activity;
    return rows[a.row].session_id < rows[b.row].session_id;
  });

  std::vector<RecentSession> out;
  std::multiset<std::int64_t> kept;  // the ranking times of at most `limit` rows
  for (const Ranked& r : order) {
    if (kept.size() >= limit && r.activity < *kept.begin()) continue;
    RecentSession& s = rows[r.row];
    if (r.transcript) {
      if (auto meta = read_transcript_meta(*r.transcript)) {
        s.custom_title = meta->custom_title;
        s.ai_title = meta->ai_title;
        if (meta->turn_end_ms) s.last_ts = *meta->turn_end_ms;
      }
    }
    s.path_style = path_style_of(s.project);
    kept.insert(s.last_ts);
    if (kept.size() > limit) kept.erase(kept.begin());
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const RecentSession& a, const RecentSession& b) {
    if (a.last_ts != b.last_ts) return a.last_ts > b.last_ts;
    return a.session_id < b.session_id;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace ombrel_claude_state
