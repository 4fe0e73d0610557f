/*
 * Joins what the agents' files say with what the runner knows of its own sessions, to build the
 * rows that client lists show. The recent list merges Claude history, live Claude instances found
 * in neither that history nor the runner, and Codex history, then sorts and cuts the result. The
 * sessions list makes one row per session, where the session's own published values win and the
 * files fill the gaps. Both scans read their indexes and live instances once at the start and
 * match rows against them by id or folder.
 */
#include "runner/monitor/list_scans.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "claude_state/history.hpp"
#include "claude_state/instances.hpp"
#include "claude_state/jobs.hpp"
#include "claude_state/path.hpp"
#include "claude_state/transcript.hpp"
#include "codex_state/sessions.hpp"
#include "common/text.hpp"
#include "common/text_class.hpp"
#include "runner/browse/path_tests.hpp"
#include "runner/monitor/claude_monitor.hpp"
#include "runner/monitor/claude_peer.hpp"
#include "runner/monitor/claude_prompts.hpp"
#include "runner/monitor/codex_monitor.hpp"
#include "runner/monitor/last_active.hpp"
#include "runner/monitor/sources.hpp"

namespace ombrel_runner::list_scans {

namespace cs = ombrel_claude_state;
namespace cx = ombrel_codex_state;
namespace fs = std::filesystem;
using ombrel_proto::RecentSession;
using ombrel_proto::SessionActivity;

namespace {

// Indexed by a record's path style, so the order matters; row_of clamps the index to 2, which
// turns a style of 5 into "unknown" instead of reading past the end.
constexpr std::string_view kMachines[] = {"wsl", "win", "unknown"};

// A symlink to a folder counts, because stat follows links; an empty path or a failed stat gives
// false.
bool is_folder(const std::string& folder) {
  struct stat st {};
  return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Folds ASCII letters only and compares other bytes as they are. The size check comes first
// because the loop indexes `b` by the length of `a`.
bool nocase_is(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Any status other than "busy" or "idle", the empty one included, still comes from a listed
// instance and so maps to Running.
SessionActivity state_of_status(std::string_view status) {
  if (nocase_is(status, "busy")) return SessionActivity::Working;
  if (nocase_is(status, "idle")) return SessionActivity::Waiting;
  return SessionActivity::Running;
}

ombrel_proto::ExternalProcess external_of(const cs::ClaudeInstance& i) {
  return {i.pid, i.name, i.kind, i.started_at, i.version};
}

// The cast carries the number over unchanged, so both enums must keep the same values in the same
// order.
SessionActivity wire(session::Activity a) { return static_cast<SessionActivity>(a); }

RecentSession row_of(const cs::RecentSession& rec, const std::optional<std::string>& title_source,
                     const std::vector<fs::path>& roots, std::string_view type) {
  RecentSession row;
  row.session_id = rec.session_id;
  row.project = rec.project;
  // A title source without a letter or digit, such as "---", is passed over for the custom title,
  // and then for the AI title when the custom one is empty.
  if (title_source && says_something(*title_source))
    row.title = *title_source;
  else
    row.title = !rec.custom_title.empty() ? rec.custom_title : rec.ai_title;
  row.last_prompt = rec.last_prompt;
  row.last_ts = rec.last_ts;
  row.first_ts = rec.first_ts;
  row.count = rec.count;
  row.machine = kMachines[std::min<std::size_t>(rec.path_style, 2)];
  row.dir_exists = is_folder(rec.project);
  row.under_root = browse::raw_under_roots(rec.project, roots);
  row.session_type = type;
  return row;
}

}  // namespace

bool says_something(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = ombrel_config_common::decode_utf8(text, i);
    if (ch.valid && ombrel_config_common::is_alphanumeric(ch.code_point)) return true;
    // Steps at least one byte even when the decoder reports length 0; otherwise the loop would
    // never end on such input.
    i += ch.length == 0 ? 1 : ch.length;
  }
  return false;
}

// Judges by the text alone and never touches the disk: "/home/x" is "wsl", "C:" is already "win",
// and "src" or an empty string is "unknown".
std::string_view machine_of(std::string_view folder) {
  if (!folder.empty() && folder[0] == '/') return "wsl";
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (folder.size() > 1 && letter(folder[0]) && folder[1] == ':') return "win";
  return "unknown";
}

std::vector<RecentSession> recent_scan(std::optional<std::size_t> limit, const cs::ClaudeHome& claude,
                                       const cx::CodexHome& codex, const std::vector<OwnSessionRef>& own,
                                       const std::vector<fs::path>& roots, codex_live::CodexLive& live_cache) {
  std::vector<RecentSession> rows;
  // A limit of 0 returns before any file is read.
  if (limit && *limit == 0) return rows;
  const auto transcripts = cs::TranscriptIndex::build(claude);
  const auto rollouts = cx::RolloutIndex::build(codex);
  const auto names = cx::codex_thread_names(codex);
  const auto now = claude_monitor::Clock::now();
  const auto live = cs::live_instances(claude);
  std::map<std::string, const cs::ClaudeInstance*> by_id;
  // The map points into `live`, which must stay unchanged while the rows are built. If two
  // instances share a session id, the later one replaces the earlier.
  for (const auto& i : live) by_id[i.session_id] = &i;

  // Claude Code conversations.
  for (const auto& rec : cs::recent_sessions(claude, limit)) {
    const OwnSessionRef* owner = nullptr;
    for (const auto& o : own)
      if (!o.is_codex && o.agent_session_id == rec.session_id) {
        owner = &o;
        break;
      }
    const cs::ClaudeInstance* inst = nullptr;
    if (auto it = by_id.find(rec.session_id); it != by_id.end()) {
      inst = it->second;
      // Taking the instance out of the map keeps it from getting a second row in the pass over
      // outside instances below. This happens for owned conversations too.
      by_id.erase(it);
    }
    auto row = row_of(rec, cs::read_job_name(claude, rec.session_id), roots, "claude");
    if (owner) {
      row.owned = true;
      row.live_session_id = owner->session;
      if (auto meta = claude_monitor::resolve_meta(transcripts, rec.project, rec.session_id, now))
        row.state = wire(meta->activity);
    } else if (inst) {
      row.state = state_of_status(inst->status);
      row.external = external_of(*inst);
    }
    row.transcript_exists = transcripts.by_stem(rec.session_id) != nullptr;
    rows.push_back(std::move(row));
  }

  // Claude Code instances outside the history and this runner.
  std::vector<const cs::ClaudeInstance*> outside;
  for (const auto& [id, inst] : by_id) {
    // A session of this runner may be live without being among the history rows just read, so its
    // instance is still in the map and has to be filtered out here.
    const bool ours = std::any_of(own.begin(), own.end(),
                                  [&](const auto& o) { return !o.is_codex && o.agent_session_id == id; });
    if (!ours) outside.push_back(inst);
  }
  std::stable_sort(outside.begin(), outside.end(), [](auto* a, auto* b) { return a->pid < b->pid; });
  for (const auto* inst : outside) {
    RecentSession row;
    row.session_id = inst->session_id;
    row.project = inst->cwd;
    const auto job = cs::read_job_name(claude, inst->session_id);
    row.title = job && says_something(*job) ? *job : inst->name;
    row.last_ts = std::max(inst->started_at, inst->updated_at);
    row.first_ts = inst->started_at;
    row.machine = machine_of(inst->cwd);
    row.external = external_of(*inst);
    row.state = state_of_status(inst->status);
    row.dir_exists = is_folder(inst->cwd);
    row.under_root = browse::raw_under_roots(inst->cwd, roots);
    row.session_type = "claude";
    rows.push_back(std::move(row));
  }

  // Codex conversations.
  const auto held = codex_live::live_map(rollouts.files, live_cache);
  for (const auto& rec : cx::codex_recent_sessions(codex, limit)) {
    const OwnSessionRef* owner = nullptr;
    // Codex sessions are matched by folder, unlike the Claude ones, which are matched by id. The
    // first match in `own` wins, so its order matters.
    for (const auto& o : own)
      if (o.is_codex && o.cwd && cs::same_cwd(*o.cwd, rec.project)) {
        owner = &o;
        break;
      }
    std::optional<std::string> name;
    if (auto it = names.find(rec.session_id); it != names.end()) name = it->second;
    auto row = row_of(rec, name, roots, "codex");
    if (owner) {
      row.owned = true;
      row.live_session_id = owner->session;
      if (auto a = codex_monitor::resolve_codex_state_idx(rollouts, rec.project, rec.session_id)) row.state = wire(*a);
    } else if (held && held->contains(rec.session_id)) {
      row.external = ombrel_proto::ExternalProcess{held->at(rec.session_id), name.value_or(std::string()), "", 0, ""};
      row.state = SessionActivity::Running;
    }
    row.transcript_exists = rollouts.by_id(rec.session_id) != nullptr;
    rows.push_back(std::move(row));
  }

  // Equal timestamps fall back to the session id, so that ties keep the same order from one
  // request to the next.
  std::stable_sort(rows.begin(), rows.end(), [](const RecentSession& a, const RecentSession& b) {
    if (a.last_ts != b.last_ts) return a.last_ts > b.last_ts;
    return a.session_id < b.session_id;
  });
  // Each history was read with the limit on its own, so the merged rows can exceed it: with a
  // limit of 10, ten Claude, three outside and ten Codex rows make 23, and the 13 oldest are
  // dropped.
  if (limit && rows.size() > *limit) rows.resize(*limit);
  return rows;
}

std::vector<ListingRow> listing_scan(const std::vector<ListingInput>& sessions, const cs::ClaudeHome& claude,
                                     const cx::CodexHome& codex) {
  const auto now = claude_monitor::Clock::now();
  const auto transcripts = cs::TranscriptIndex::build(claude);
  const auto live = cs::live_instances(claude);
  const auto rollouts = cx::RolloutIndex::build(codex);
  const auto claude_prompts = claude_prompts::last_prompts(claude);
  const auto codex_prompts = cx::codex_last_prompts(codex);
  const auto names = cx::codex_thread_names(codex);
  auto lookup = [](const auto& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  };

  std::vector<ListingRow> rows;
  rows.reserve(sessions.size());
  for (const auto& s : sessions) {
    ListingRow row;
    const auto& id = s.agent_session_id;
    // Without a folder neither resolver runs, so the agent's state stays Running and the name
    // stays empty.
    session::Activity agent = session::Activity::Running;
    std::string name;
    if (s.cwd) {
      if (s.is_codex) {
        agent = codex_monitor::resolve_codex_state_idx(rollouts, *s.cwd, id).value_or(session::Activity::Running);
        if (id) name = lookup(names, *id);
      } else {
        if (auto st = claude_monitor::resolve_meta_status_compacted(transcripts, live, s.cwd, id, now,
                                                                    s.interrupted_at)) {
          agent = st->activity;
          name = st->title;
        }
        // Runs after the transcript lookup so that a name the user gave replaces the title found
        // there.
        if (id)
          if (auto own = cs::user_session_name(claude, live, *id)) name = std::move(*own);
      }
    }
    if (s.ended) {
      row.state = session::Activity::Dead;
    } else {
      // While the session has not ended, a published Dead or Unknown is not taken at face value
      // and the agent's files decide. Published Dead with the files saying Waiting gives Waiting;
      // published Working stays Working whatever the files say.
      const bool own_unsure = s.published == session::Activity::Dead || s.published == session::Activity::Unknown;
      row.state = own_unsure ? agent : s.published;
      // Only the files' answer can still be Unknown here, and a session that has not ended is then
      // shown as Running.
      if (row.state == session::Activity::Unknown) row.state = session::Activity::Running;
    }
    row.title = !s.published_title.empty() ? s.published_title : name;
    row.session_name = !s.user_name.empty() ? s.user_name : name;
    if (id) {
      row.last_prompt = s.is_codex ? lookup(codex_prompts, *id) : (claude_prompts ? lookup(*claude_prompts, *id) : "");
      row.agent_uuid = *id;
    }
    row.last_active_ms = last_active::last_active_ms(s.is_codex, id, transcripts, rollouts);
    std::optional<fs::path> cwd;
    if (s.cwd) cwd = fs::path(*s.cwd);
    // The link's report counts only for the agent session it was sent
    // under; the merge drops it when the session has moved on since.
    std::optional<sources::KeptReport> kept;
    // KeptReport holds a reference to the state, so it may not outlive `s`; it is used only within
    // this iteration.
    if (s.link_report) kept.emplace(sources::KeptReport{s.link_report->state, s.link_report->agent_session_id});
    row.fill = sources::context(context::fill_for(s.is_codex, id, cwd, s.launch, claude.dir, transcripts, rollouts),
                                kept, id);
    // Codex and ended sessions keep empty peer fields.
    if (!s.is_codex && !s.ended) {
      auto peer = claude_peer::peer_of(live, s.agent_pid, s.child_pid, id);
      row.peer_ref = std::move(peer.ref);
      row.peer_name = std::move(peer.name);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

ClaudeInstanceLists claude_instance_lists(const cs::ClaudeHome& claude, std::string_view conversation) {
  ClaudeInstanceLists out;
  out.foreign = cs::foreign_instances_with(claude, cs::local_pid_domain(), std::nullopt);
  for (const auto& r : out.foreign) {
    if (r.session_id != conversation) continue;
    // Only a record proven Live counts; any other liveness result leaves the flag false. One live
    // record settles it, so the search stops there.
    if (std::holds_alternative<cs::Live>(cs::instance_liveness(r))) {
      out.foreign_alive = true;
      break;
    }
  }
  out.live = cs::live_instances(claude);
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> restorable_titles(
    const cs::ClaudeHome& claude, const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  std::optional<cs::TranscriptIndex> index;
  for (const auto& id : ids) {
    std::optional<std::string> title = cs::read_job_name(claude, id);
    if (!title) {
      // The index is built on the first id without a job name and reused for later ones, so a list
      // where every id has a job name never pays for it.
      if (!index) index = cs::TranscriptIndex::build(claude);
      if (const auto* p = index->by_stem(id))
        if (auto meta = cs::read_transcript_meta(*p))
          title = !meta->custom_title.empty() ? meta->custom_title : meta->ai_title;
    }
    // A transcript with neither title leaves an empty string here, which becomes no title at all.
    if (title && !says_something(*title)) title.reset();
    out.emplace_back(id, std::move(title));
  }
  return out;
}

}  // namespace ombrel_runner::list_scans
