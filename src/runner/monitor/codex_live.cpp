/*
 * Finds which running `codex` process holds which rollout open, and which process holds a given
 * conversation. live_map lists the processes and passes them with the rollouts to CodexLive::get,
 * which compares a key of pids and rollout names with its single stored entry and runs probe on a
 * mismatch. conversation_holder and codex_holder do not use that cache: they list and look afresh
 * on each call, so their answer reflects the present moment.
 */
#include "runner/monitor/codex_live.hpp"

#include <algorithm>

#include "claude_state/instances.hpp"
#include "codex_state/instances.hpp"
#include "codex_state/sessions.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::codex_live {

namespace fs = std::filesystem;
namespace cx = ombrel_codex_state;

namespace {

constexpr std::string_view kTarget = "ombrel_runner::codex_live";

// Every step can be undone, so different inputs keep different outputs, while inputs that differ
// in a few bits end far apart.
std::uint64_t fmix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// (thread id, path, pid) of every given rollout one of the pids holds open.
std::vector<cx::LiveRollout> probe(const std::vector<std::uint32_t>& pids, const std::vector<fs::path>& rollouts) {
  std::vector<cx::LiveRollout> out;
  if (rollouts.empty()) return out;
  for (auto& [path, pid] : cx::open_candidates(pids, cx::candidate_set(rollouts))) {
    std::optional<std::string> id;
    if (auto meta = cx::read_rollout_meta(path)) id = meta->session_id;
    // A rollout whose meta cannot be read still counts if its name yields the id; with neither it
    // is left out.
    if (!id) id = cx::session_id_from_held_name(path);
    if (id) out.push_back({std::move(*id), std::move(path), pid});
  }
  return out;
}

std::vector<fs::path> rollouts_of(const cx::CodexHome& codex) { return cx::rollout_files(codex.dir).files; }

}  // namespace

// Each name hashed on its own and the hashes summed: insensitive to order
// without sorting or copying the names, which a cache hit over thousands of
// rollouts would otherwise spend most of its time on.
Key key_of(std::vector<std::uint32_t> pids, const std::vector<fs::path>& rollouts) {
  std::sort(pids.begin(), pids.end());
  std::uint64_t count = 0, sum = 0, mixed = 0;
  for (const auto& p : rollouts) {
    const std::string_view path = p.native();
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A path that ends in a slash has no final component; it adds neither to the sums nor to the
    // count.
    if (name.empty() || name == "." || name == "..") continue;
    const std::uint64_t h = std::hash<std::string_view>{}(name);
    ++count;
    // Added rather than XORed, because under XOR a name listed twice would cancel out. Unsigned
    // wrap-around does no harm to the independence from order.
    sum += fmix(h);
    mixed += fmix(h ^ 0x9e3779b97f4a7c15ULL) * 0x100000001b3ULL;
  }
  return {std::move(pids), fmix(sum ^ fmix(mixed + count))};
}

SharedLive CodexLive::get(const std::vector<std::uint32_t>& pids, const std::vector<fs::path>& rollouts) {
  Key key = key_of(pids, rollouts);
  std::lock_guard lock(mutex_);
  if (entry_ && entry_->first == key) return entry_->second;
  ++probes_;
  const auto rows = probe(key.pids, rollouts);
  log::debug(kTarget, "codex liveness probe",
             {{"pids", key.pids.size()}, {"rollouts", rollouts.size()}, {"found", rows.size()}});
  auto map = std::make_shared<LiveMap>();
  for (const auto& r : rows) (*map)[r.session_id] = r.pid;  // a later row wins
  // With pids 3 and 7 and a row for 3 alone, the map is returned but not stored, so the next call
  // probes again in case 7 has opened a rollout by then. An older entry stays in place.
  bool complete = std::all_of(key.pids.begin(), key.pids.end(), [&](std::uint32_t pid) {
    return std::any_of(map->begin(), map->end(), [&](const auto& kv) { return kv.second == pid; });
  });
  SharedLive shared = std::move(map);
  if (complete) entry_.emplace(std::move(key), shared);
  return shared;
}

CodexLive& process_cache() {
  static CodexLive cache;
  return cache;
}

SharedLive live_map(const std::vector<fs::path>& rollouts, CodexLive& cache) {
  const auto pids = cx::codex_pids();
  if (pids.empty()) return std::make_shared<const LiveMap>();
  return cache.get(pids, rollouts);
}

std::optional<ConversationHolder> conversation_holder(std::string_view agent, std::string_view conversation,
                                                      const ombrel_claude_state::ClaudeHome& claude,
                                                      const cx::CodexHome& codex) {
  if (agent == "codex") {
    auto pid = codex_holder(codex, conversation);
    if (!pid) return std::nullopt;
    return ConversationHolder{*pid, std::nullopt, std::nullopt};
  }
  for (const auto& inst : ombrel_claude_state::live_instances(claude)) {
    if (inst.session_id != conversation) continue;
    // Stays false when the record has no start or the process's start cannot be read. The same pid
    // with a different start belongs to a later process that was given the number again.
    bool confirmed = false;
    if (!inst.proc_start.empty()) {
      // A record may hold the start as a time text instead of a token.
      auto now = ombrel_claude_state::is_start_time_text(inst.proc_start)
                     ? ombrel_claude_state::process_start_time_text(inst.pid)
                     : ombrel_claude_state::process_start_token(inst.pid);
      confirmed = now && *now == inst.proc_start;
    }
    return ConversationHolder{inst.pid, inst.is_busy(), confirmed};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> codex_holder(const cx::CodexHome& codex, std::string_view conversation) {
  const auto pids = cx::codex_pids();
  if (pids.empty()) return std::nullopt;
  // The first matching row wins here, whereas the map built in CodexLive::get keeps the last one.
  for (const auto& row : probe(pids, rollouts_of(codex)))
    if (row.session_id == conversation) return row.pid;
  return std::nullopt;
}

}  // namespace ombrel_runner::codex_live
