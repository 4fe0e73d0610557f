/*
 * Ties the runner's Codex sessions to rollouts by folder, start time and, for moves, the process
 * that holds the file. recent_rollouts turns paths into candidate metas, from which pin_threads
 * chooses for sessions without a thread. For sessions that have one, moved_threads gathers
 * candidates, asks may_have_moved, and only then fetches the live map for follow_threads. Nothing
 * is kept here between calls, so the caller has to pass the threads already taken in `claimed`.
 */
#include "runner/monitor/codex_monitor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "claude_state/path.hpp"

namespace ombrel_runner::codex_monitor {

namespace fs = std::filesystem;
namespace cx = ombrel_codex_state;
using ombrel_claude_state::canon_key;

namespace {

// For a session started at 50'000 ms a rollout started at 40'000 qualifies and one at 39'999 does
// not. There is no upper limit, so a thread begun long after the session still counts.
bool fresh_for(const RolloutMeta& c, std::int64_t started_ms) { return c.started_ms >= started_ms - kStartWindowMs; }

bool usable(const RolloutMeta& c, const Claimed& claimed) { return !c.subagent && !claimed.contains(c.session_id); }

}  // namespace

std::vector<RolloutMeta> recent_rollouts(const std::vector<fs::path>& paths, std::int64_t earliest_ms) {
  const std::int64_t cutoff_ms = earliest_ms - kStartWindowMs > 0 ? earliest_ms - kStartWindowMs : 0;
  // Split like the file's own time, so the comparison keeps full precision: an earliest start of
  // 25'500 ms gives a cutoff of 15 s and 500'000'000 ns.
  const std::int64_t cut_sec = cutoff_ms / 1000, cut_nsec = (cutoff_ms % 1000) * 1'000'000;
  std::vector<RolloutMeta> out;
  for (const auto& p : paths) {
    const auto& text = p.native();
    // An embedded NUL would end the C string early, and stat would look at a different path.
    if (text.find('\0') != std::string::npos) continue;
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0) continue;
    const std::int64_t sec = st.st_mtim.tv_sec, nsec = st.st_mtim.tv_nsec;
    // A first cut by modification time that spares reading old rollouts; start times are checked
    // later, by fresh_for.
    if (sec < cut_sec || (sec == cut_sec && nsec < cut_nsec)) continue;
    if (auto meta = cx::read_rollout_meta(p)) out.push_back(std::move(*meta));
  }
  return out;
}

std::vector<ThreadPin> pin_threads(const std::vector<UnpinnedCodexSession>& sessions,
                                   const std::vector<RolloutMeta>& candidates, const Claimed& claimed) {
  // Keyed by the canonical folder, so two spellings of one folder fall into the same group. The
  // map's order also makes the pins come out in key order.
  std::map<std::string, std::vector<const UnpinnedCodexSession*>> groups;
  for (const auto& s : sessions) groups[canon_key(s.cwd)].push_back(&s);
  std::vector<ThreadPin> pins;
  for (const auto& [key, members] : groups) {
    // Two new sessions in one folder cannot be told apart by folder and time.
    if (members.size() != 1) continue;
    const auto& s = *members.front();
    const RolloutMeta* best = nullptr;
    for (const auto& c : candidates) {
      if (c.cwd_key != key || !fresh_for(c, s.started_ms) || !usable(c, claimed)) continue;
      if (!best || c.started_ms >= best->started_ms) best = &c;  // the later one wins a tie
    }
    if (best) pins.push_back({s.session, best->session_id});
  }
  return pins;
}

// Only a gate: it looks neither at liveness nor at the start of the session's present thread, so
// true can still end in no move.
bool may_have_moved(const std::vector<PinnedCodexSession>& pinned, const std::vector<RolloutMeta>& candidates,
                    const Claimed& claimed) {
  for (const auto& p : pinned) {
    const auto key = canon_key(p.cwd);
    for (const auto& c : candidates)
      if (c.cwd_key == key && fresh_for(c, p.started_ms) && usable(c, claimed)) return true;
  }
  return false;
}

// A pinned thread is either in `live` or not, and rule 1 takes the first case while rule 2 takes
// the second, so one pinned entry cannot be moved by both.
std::vector<ThreadPin> follow_threads(const std::vector<PinnedCodexSession>& pinned,
                                      const std::vector<RolloutMeta>& candidates, const Claimed& claimed,
                                      const codex_live::LiveMap& live) {
  std::vector<ThreadPin> out;
  // Rule 1: the process that holds the session's thread opened a newer one.
  for (const auto& p : pinned) {
    const auto held = live.find(p.thread);
    if (held == live.end()) continue;
    const std::uint32_t pid = held->second;
    // Stays empty when the session's thread is not among the candidates, for instance because its
    // rollout was last modified before the cutoff.
    std::optional<std::int64_t> current;
    for (const auto& c : candidates)
      if (c.session_id == p.thread) {
        current = c.started_ms;
        break;
      }
    const RolloutMeta* best = nullptr;
    // Folders are not compared here, since the shared pid already links the candidate to the
    // session.
    for (const auto& c : candidates) {
      const auto at = live.find(c.session_id);
      if (at == live.end() || at->second != pid || c.session_id == p.thread || !usable(c, claimed)) continue;
      // With the present thread started at 70'000 ms, a candidate needs at least 70'001. If that
      // start is unknown, the window around the session's own start is used instead.
      if (current ? c.started_ms <= *current : !fresh_for(c, p.started_ms)) continue;
      // Equal starts are settled by the greater id, so the choice does not depend on the order of
      // the candidates.
      if (!best || c.started_ms > best->started_ms ||
          (c.started_ms == best->started_ms && c.session_id >= best->session_id))
        best = &c;
    }
    if (best) out.push_back({p.session, best->session_id});
  }
  // Rule 2: the session's thread is closed and exactly one new live thread
  // appeared in its folder, held by no other pinned session's process.
  std::unordered_set<std::uint32_t> pinned_pids;
  // A live thread held by one of these processes is a matter for rule 1 and must not be given to a
  // dark session in the same folder.
  for (const auto& p : pinned)
    if (auto at = live.find(p.thread); at != live.end()) pinned_pids.insert(at->second);
  std::map<std::string, std::vector<const PinnedCodexSession*>> groups;
  for (const auto& p : pinned) groups[canon_key(p.cwd)].push_back(&p);
  for (const auto& [key, members] : groups) {
    const PinnedCodexSession* dark = nullptr;
    int dark_count = 0;
    for (const auto* p : members)
      if (!live.contains(p->thread)) {
        dark = p;
        ++dark_count;
      }
    // With two dark sessions in a folder there is no telling which of them a new thread belongs
    // to.
    if (dark_count != 1) continue;
    // A set, so a thread that appears in two candidate rollouts still counts as one.
    std::set<std::string> ids;
    for (const auto& c : candidates) {
      if (c.cwd_key != key || !fresh_for(c, dark->started_ms) || !usable(c, claimed)) continue;
      const auto at = live.find(c.session_id);
      if (at == live.end() || pinned_pids.contains(at->second)) continue;
      ids.insert(c.session_id);
    }
    if (ids.size() == 1) out.push_back({dark->session, *ids.begin()});
  }
  return out;
}

std::vector<ThreadPin> moved_threads(const std::vector<PinnedCodexSession>& pinned, const cx::RolloutIndex& index,
                                     const Claimed& claimed, codex_live::CodexLive& cache) {
  if (pinned.empty()) return {};
  std::int64_t earliest = pinned.front().started_ms;
  for (const auto& p : pinned) earliest = std::min(earliest, p.started_ms);
  const auto candidates = recent_rollouts(index.files, earliest);
  if (!may_have_moved(pinned, candidates, claimed)) return {};
  // Probes the whole index, not just the candidates: a held thread whose rollout is old would
  // otherwise be absent from the map and its session taken for dark.
  const auto live = codex_live::live_map(index.files, cache);
  return follow_threads(pinned, candidates, claimed, *live);
}

// Newest by modification time, unlike pin_threads, which goes by start time. It reads the meta of
// each indexed file, so its cost grows with the whole index.
std::optional<RolloutMeta> newest_rollout_for_cwd(const cx::RolloutIndex& index, std::string_view cwd) {
  const auto key = canon_key(cwd);
  std::optional<RolloutMeta> best;
  for (const auto& p : index.files) {
    auto meta = cx::read_rollout_meta(p);
    if (!meta || meta->cwd_key != key || !meta->modified || meta->subagent) continue;
    if (!best || *meta->modified >= *best->modified) best = std::move(meta);  // the later one wins a tie
  }
  return best;
}

// A known thread is looked up by id with no fallback to the folder, because the folder's newest
// rollout may belong to another session.
std::optional<session::Activity> resolve_codex_state_idx(const cx::RolloutIndex& index, std::string_view cwd,
                                                         const std::optional<std::string>& thread) {
  std::optional<RolloutMeta> meta;
  if (thread) {
    const auto* path = index.by_id(*thread);
    if (!path) return std::nullopt;
    meta = cx::read_rollout_meta(*path);
  } else {
    meta = newest_rollout_for_cwd(index, cwd);
  }
  if (!meta || !meta->modified) return std::nullopt;
  if (meta->state == "task_complete") return session::Activity::Waiting;
  if (meta->state == "task_started") return session::Activity::Working;
  return session::Activity::Unknown;
}

}  // namespace ombrel_runner::codex_monitor
