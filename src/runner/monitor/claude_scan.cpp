// The monitor's reading of the agents' files: a Claude session's activity
// from its transcript and instance record, and the whole scan of a pass.
#include <algorithm>
#include <limits>

#include "claude_state/jobs.hpp"
#include "claude_state/path.hpp"
#include "claude_state/state.hpp"
#include "codex_state/sessions.hpp"
#include "runner/monitor/claude_monitor.hpp"
#include "runner/monitor/last_active.hpp"

namespace ombrel_runner::claude_monitor {

namespace cs = ombrel_claude_state;
namespace cx = ombrel_codex_state;
namespace fs = std::filesystem;

namespace {

// Folds only A to Z, so the result does not depend on the locale; bytes outside ASCII must match
// exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Splits the time into whole seconds and the rest, as a FileTime holds it: 1'500'000'000 ns gives
// 1 s and 500'000'000 ns. The interrupt can then be compared directly with a transcript's
// modification time.
FileTime time_of(std::chrono::nanoseconds since_epoch) {
  const auto ns = since_epoch.count();
  return FileTime{ns / 1'000'000'000, ns % 1'000'000'000};
}

// Seconds from `modified` to `now`; 0 when `modified` lies ahead.
double age_seconds(const FileTime& modified, Clock::time_point now) {
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const long double then_ns = static_cast<long double>(modified.sec) * 1e9L + static_cast<long double>(modified.nsec);
  const long double diff = static_cast<long double>(now_ns) - then_ns;
  // A clock set back, or a file written after `now` was taken, gives a negative difference; it
  // counts as age 0.
  return diff > 0 ? static_cast<double>(diff / 1e9L) : 0.0;
}

Activity activity_of_state(std::uint8_t state) {
  switch (state) {
    case cs::kStateWorking: return Activity::Working;
    case cs::kStateIdle: return Activity::Waiting;
    default: return Activity::Unknown;
  }
}

// No reading and an Unknown one both end as Running, so a session whose files tell nothing is
// still reported as running.
Activity known_or_running(std::optional<Activity> a) {
  return !a || *a == Activity::Unknown ? Activity::Running : *a;
}

}  // namespace

// With an id only that session's transcript counts, with no fallback to the folder when it is
// missing or unreadable. Without an id, the transcript of the folder that was modified last stands
// for the session.
std::optional<MetaReading> resolve_meta(const cs::TranscriptIndex& index, const std::optional<std::string>& folder,
                                        const std::optional<std::string>& id, Clock::time_point now) {
  std::optional<cs::TranscriptMeta> meta;
  if (id) {
    const fs::path* path = index.by_stem(*id);
    if (!path) return std::nullopt;
    meta = cs::read_transcript_meta(*path);
    if (!meta || !meta->modified) return std::nullopt;
  } else {
    if (!folder) return std::nullopt;
    const std::string key = cs::canon_key(*folder);
    std::vector<const fs::path*> candidates;
    // A folder with a slug narrows the search to its project's transcripts; without one each
    // indexed file is read and the folder test below does the sorting out.
    if (cs::project_slug(*folder)) {
      // A folder whose project has no transcripts has none to offer.
      if (auto own = index.paths_for_cwd(*folder)) candidates = std::move(*own);
    } else {
      for (const auto& p : index.files) candidates.push_back(&p);
    }
    for (const fs::path* p : candidates) {
      auto m = cs::read_transcript_meta(*p);
      if (!m || !m->modified || cs::canon_key(m->cwd) != key) continue;
      // Strictly newer, so on a tie the candidate read first stays.
      if (!meta || *m->modified > *meta->modified) meta = std::move(m);
    }
    if (!meta) return std::nullopt;
  }
  MetaReading out;
  out.title = !meta->custom_title.empty() ? meta->custom_title : meta->ai_title;
  out.last_type = meta->last_type;
  out.modified = *meta->modified;
  out.activity = activity_of_state(cs::session_state(meta->last_type, age_seconds(out.modified, now)));
  return out;
}

// Two sources in order of preference: the live record's status if it says idle or busy, else the
// activity inferred from the transcript. Records are looked up by id alone, so a session without
// one depends on its transcript.
std::optional<MetaStatus> resolve_meta_status_compacted(const cs::TranscriptIndex& index,
                                                        const std::vector<cs::ClaudeInstance>& live,
                                                        const std::optional<std::string>& folder,
                                                        const std::optional<std::string>& id, Clock::time_point now,
                                                        std::optional<std::chrono::nanoseconds> interrupted_at) {
  const auto meta = resolve_meta(index, folder, id, now);
  const bool compacted = meta && meta->last_type == "compact_boundary";
  if (id) {
    // Only the first record with this id is consulted; if its status is another word, such as
    // "waiting", the transcript decides.
    auto first = std::find_if(live.begin(), live.end(), [&](const auto& i) { return i.session_id == *id; });
    if (first != live.end()) {
      const bool idle = equals_ascii_nocase(first->status, "idle");
      if (idle || equals_ascii_nocase(first->status, "busy")) {
        MetaStatus out;
        // A live session without a transcript still gets a status here, titled with the record's
        // name.
        out.title = meta && !meta->title.empty() ? meta->title : first->name;
        out.compacted = compacted;
        out.activity = idle ? Activity::Waiting : Activity::Working;
        return out;
      }
    }
  }
  if (!meta) return std::nullopt;
  MetaStatus out{meta->title, compacted, 0, meta->activity};
  // Weighs the interrupt against the last write. With an interrupt at 100 s, a transcript at 103 s
  // that reads Waiting gives freshness 2; one at 98 s that still reads Working gives freshness 1
  // and is turned into Waiting. Equal times or an Unknown activity leave freshness at 0.
  if (id && interrupted_at) {
    const FileTime interrupt = time_of(*interrupted_at);
    if (meta->activity == Activity::Waiting && meta->modified > interrupt) {
      out.freshness = 2;
    } else if (meta->activity == Activity::Working && interrupt > meta->modified) {
      out.freshness = 1;
      out.activity = Activity::Waiting;
    }
  }
  return out;
}

// Gathers the shared indexes once, then settles follows, peers, pins and moves, and builds the
// readings last. An agent that is switched off leaves its index empty, and the later steps run on
// the empty one.
ScanResult scan_sessions(const ScanRequest& rq, const ScanParts& parts) {
  ScanResult result;

  cs::TranscriptIndex transcripts;
  std::vector<cs::ClaudeInstance> live;
  if (rq.claude_on) {
    transcripts = cs::TranscriptIndex::build(rq.claude);
    live = cs::live_instances(rq.claude);
  }
  result.follows = claude_follow::follow(rq.follow, live, parts.descends);
  for (const auto& c : rq.peers) {
    auto peer = claude_peer::peer_of(live, c.agent_pid, c.child_pid, c.agent_session_id);
    if (!peer.ref.empty()) result.peers.insert_or_assign(c.session, std::move(peer));
  }

  cx::RolloutIndex rollouts;
  if (rq.codex_on) rollouts = cx::RolloutIndex::build(rq.codex);

  claude_prompts::SharedPrompts claude_prompts;
  if (rq.claude_on) claude_prompts = parts.prompts.last_prompts(rq.claude);
  std::unordered_map<std::string, std::string> codex_prompts, codex_names;
  if (rq.codex_on) {
    codex_prompts = cx::codex_last_prompts(rq.codex);
    codex_names = cx::codex_thread_names(rq.codex);
  }

  // One instant for all sessions of the pass. Transcript metas are read after it, so a file
  // written meanwhile lies ahead and has age 0.
  const auto now = Clock::now();

  if (!rq.unpinned.empty()) {
    // The earliest start sets the cutoff for one shared candidate list; pin_threads then tests
    // each session against its own start.
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    for (const auto& u : rq.unpinned) earliest = std::min(earliest, u.started_ms);
    const auto candidates = codex_monitor::recent_rollouts(rollouts.files, earliest);
    result.pins = codex_monitor::pin_threads(rq.unpinned, candidates, rq.claimed);
  }
  if (!rq.pinned.empty()) {
    // Threads pinned a moment ago count as claimed too, otherwise a pinned session could be moved
    // onto a thread that a new session has just received.
    codex_monitor::Claimed claimed = rq.claimed;
    for (const auto& p : result.pins) claimed.insert(p.thread);
    result.moves = codex_monitor::moved_threads(rq.pinned, rollouts, claimed, parts.live);
  }

  auto lookup = [](const auto& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  };

  result.readings.reserve(rq.sessions.size());
  for (const auto& in : rq.sessions) {
    SessionReading r;
    // An empty reading is still pushed, so readings[i] keeps answering for sessions[i].
    if (!in.cwd) {
      result.readings.push_back(std::move(r));
      continue;
    }
    const auto& id = in.agent_session_id;
    if (in.is_codex) {
      r.activity = known_or_running(codex_monitor::resolve_codex_state_idx(rollouts, *in.cwd, id));
      if (id) {
        r.name = lookup(codex_names, *id);
        r.prompt = lookup(codex_prompts, *id);
      }
    } else {
      const auto status = resolve_meta_status_compacted(transcripts, live, in.cwd, id, now, in.interrupted_at);
      if (status) {
        r.name = status->title;
        r.compacted = status->compacted;
        r.freshness = status->freshness;
        r.activity = known_or_running(status->activity);
      } else {
        r.activity = Activity::Running;
      }
      if (id) {
        if (auto own = cs::user_session_name(rq.claude, live, *id)) r.name = std::move(*own);
        if (claude_prompts) r.prompt = lookup(*claude_prompts, *id);
        // Looks at all records with the id, where the status lookup above stopped at the first
        // one.
        r.waiting = std::any_of(live.begin(), live.end(), [&](const auto& i) {
          return i.session_id == *id && equals_ascii_nocase(i.status, "waiting");
        });
      }
    }
    r.fill = context::fill_for(in.is_codex, id, fs::path(*in.cwd), in.launch, rq.claude.dir, transcripts, rollouts,
                               parts.fill);
    r.last_active_ms = last_active::last_active_ms(in.is_codex, id, transcripts, rollouts);
    result.readings.push_back(std::move(r));
  }
  return result;
}

}  // namespace ombrel_runner::claude_monitor
