/*
 * last_prompts, ranked_projects and recent_sessions each load the history file afresh and fold its
 * records by session or project. Lines are parsed strictly: a wrong type or a repeated known key
 * drops the whole line, while a null or missing object member just stays empty, and each query
 * skips records that lack what it needs. recent_sessions then ranks its rows by a cheap estimate
 * from file times, so that it can avoid reading transcripts of sessions that cannot make the list,
 * and sorts again by the final times.
 */
#include "claude_state/history.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "claude_state/files.hpp"
#include "proto/json_reader.hpp"
#include "claude_state/json.hpp"
#include "claude_state/text.hpp"
#include "claude_state/transcript.hpp"

namespace ombrel_claude_state {

namespace {

constexpr std::size_t kDefaultLimit = 50;

std::string prompt_text(const HistoryRecord& r) {
  return r.display ? text::lf_to_space(*r.display) : std::string();
}

}  // namespace

// A leading slash gives 0, an ASCII drive letter with a colon gives 1, and the rest, the empty
// path included, gives 2. So "C:" is 1 but "C" alone is 2.
std::uint8_t path_style_of(std::string_view p) {
  if (p.starts_with("/")) return 0;
  if (p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':')
    return 1;
  return 2;
}

namespace {

namespace pj = ombrel_proto::json;

// The values before none double as bit positions in the seen mask of read_line.
enum class Field { session, timestamp, project, display, none };

// One value of a history field; null counts as absent, another JSON type
// refuses the line.
bool read_field(pj::TextSource& src, Field f, HistoryRecord& rec) {
  auto kind = src.peek();
  if (!kind) return false;
  // Must come before the null and type checks, so that an unknown member may hold a value of
  // another type without refusing the line.
  if (f == Field::none) return src.skip().has_value();
  if (*kind == pj::Kind::Null) return src.read_null("null").has_value();
  if (f == Field::timestamp) {
    auto n = src.read_number("i64");
    if (!n) return false;
    // Whole numbers may arrive as signed or unsigned; an unsigned one is taken only if it fits a
    // signed 64-bit value, and other kinds refuse the line.
    if (n->kind == pj::Number::Kind::Signed) {
      rec.timestamp = n->i;
    } else if (n->kind == pj::Number::Kind::Unsigned && n->u <= static_cast<std::uint64_t>(INT64_MAX)) {
      rec.timestamp = static_cast<std::int64_t>(n->u);
    } else {
      return false;
    }
    return true;
  }
  auto text = src.read_string("a string");
  if (!text) return false;
  (f == Field::session ? rec.session_id : f == Field::project ? rec.project : rec.display) = std::string(*text);
  return true;
}

// Reads one line straight from its text, without building a value tree:
// the history file is read whole on every call.
std::optional<HistoryRecord> read_line(std::string_view line) {
  pj::TextSource src(line);
  auto kind = src.peek();
  if (!kind) return std::nullopt;
  HistoryRecord rec;
  if (*kind == pj::Kind::Array) {
    // The four values in the order sessionId, timestamp, project, display.
    if (!src.begin_array()) return std::nullopt;
    // Every position must be present, though each may be null; a shorter array refuses the line.
    for (Field f : {Field::session, Field::timestamp, Field::project, Field::display}) {
      auto more = src.has_element();
      if (!more || !*more || !read_field(src, f, rec)) return std::nullopt;
    }
    if (!src.end_array(4)) return std::nullopt;
  } else if (*kind == pj::Kind::Object) {
    if (!src.begin_object()) return std::nullopt;
    unsigned seen = 0;
    for (;;) {
      auto key = src.next_key();
      if (!key) return std::nullopt;
      if (!*key) break;
      const std::string_view k = **key;
      const Field f = k == "sessionId"   ? Field::session
                      : k == "timestamp" ? Field::timestamp
                      : k == "project"   ? Field::project
                      : k == "display"   ? Field::display
                                         : Field::none;
      if (f != Field::none) {
        // timestamp has value 1 and so mask 2; meeting it again finds that bit set. Unknown keys
        // set no bit and may repeat.
        const unsigned bit = 1u << static_cast<unsigned>(f);
        if (seen & bit) return std::nullopt;  // a field given twice
        seen |= bit;
      }
      if (!read_field(src, f, rec)) return std::nullopt;
    }
    if (!src.end_object()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!src.finish()) return std::nullopt;
  return rec;
}

}  // namespace

std::optional<HistoryRecord> parse_history_line(std::string_view line) { return read_line(line); }

// The result of for_each_line is not looked at: a missing file gives an empty list, and a read
// error keeps the records parsed before it. Records stay in file order, which the queries use to
// settle equal times.
std::vector<HistoryRecord> load_history(const ClaudeHome& home) {
  std::vector<HistoryRecord> out;
  files::for_each_line(home.dir / "history.jsonl", [&](std::string_view line) {
    line = text::trim(line);
    if (line.empty()) return;
    if (auto r = parse_history_line(line)) out.push_back(std::move(*r));
  });
  return out;
}

std::unordered_map<std::string, std::string> last_prompts(const ClaudeHome& home) {
  std::unordered_map<std::string, std::pair<std::int64_t, std::string>> latest;
  for (auto& r : load_history(home)) {
    if (!r.timestamp || !r.session_id || r.session_id->empty()) continue;
    auto [it, fresh] = latest.try_emplace(*r.session_id, *r.timestamp, prompt_text(r));
    // With equal times the later line wins. A newer record without display text replaces the
    // prompt with an empty one.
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
  // Projects with the same latest time come out in no fixed order, as they are gathered from an
  // unordered map and compared by time alone.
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
  // Session id to its index in rows; an index stays valid when the vector grows, where a pointer
  // would not.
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
    // An older line adds to the count and may move first_ts, but leaves prompt and project alone.
    // Times 100, 300, 200 give last 300, first 100 and count 3. An empty project never replaces a
    // known one.
    if (ts >= s.last_ts) {
      s.last_ts = ts;
      s.last_prompt = prompt_text(r);
      if (r.project && !r.project->empty()) s.project = *r.project;
    }
    if (ts < s.first_ts) s.first_ts = ts;
  }

  const auto transcripts = build_transcript_index(home);
  const std::size_t limit = limit_in.value_or(kDefaultLimit);
  // Zero has to leave here: further down it would read the first element of an empty set.
  if (limit == 0) return {};

  // The pointer refers into the transcripts map, which must outlive this list and stay unchanged.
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
      // activity stands for the latest time the row may end up with, which assumes no turn end is
      // later than the file's modification time. When that time is unknown the maximum is used, so
      // the transcript is read rather than skipped.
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
    // With limit 2 and kept times 500 and 400, a row with activity 300 is skipped unread. One with
    // 400 is still read, as it could win the tie by session id.
    if (kept.size() >= limit && r.activity < *kept.begin()) continue;
    RecentSession& s = rows[r.row];
    if (r.transcript) {
      if (auto meta = read_transcript_meta(*r.transcript)) {
        s.custom_title = meta->custom_title;
        s.ai_title = meta->ai_title;
        // The turn end replaces the history time even when it is earlier, so a row may sink below
        // its first ranking. That is why kept holds final times and the rows are sorted again at
        // the end.
        if (meta->turn_end_ms) s.last_ts = *meta->turn_end_ms;
      }
    }
    s.path_style = path_style_of(s.project);
    kept.insert(s.last_ts);
    // Dropping the smallest keeps the first element at the time a further row has to reach: adding
    // 450 to 500 and 400 with limit 2 raises it from 400 to 450.
    if (kept.size() > limit) kept.erase(kept.begin());
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const RecentSession& a, const RecentSession& b) {
    if (a.last_ts != b.last_ts) return a.last_ts > b.last_ts;
    return a.session_id < b.session_id;
  });
  // Rows pushed out of kept are still in out, so it can be longer than the limit until the sort
  // and this cut.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace ombrel_claude_state
