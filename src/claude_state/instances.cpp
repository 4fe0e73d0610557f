/*
 * Turns instance record files into a list and judges whether the process behind a record still
 * runs. Records come from read_instances_in by way of parse_instance_record;
 * live_instances_detailed drops spare sessions and records of other domains, then
 * instance_liveness compares the recorded start with that of the process now holding the pid.
 * foreign_instances_with reads the same folder for the other domains and goes by timestamps, as
 * their pids mean nothing here. An unreadable record is skipped, while an unreadable roster just
 * means no spare sessions are known.
 */
#include "claude_state/instances.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <unordered_map>

#include "claude_state/files.hpp"
#include "claude_state/json.hpp"
#include "claude_state/path.hpp"
#include "claude_state/procinfo.hpp"

namespace ombrel_claude_state {

namespace fs = std::filesystem;

namespace {

// How strictly a value is read. A text, u32 or i64 key with the wrong type refuses the whole
// record, null included; a lenient key with a wrong type is ignored and its field stays empty.
enum class Kind { text, lenient, u32, i64 };

// One row of the table that drives parse_instance_record. A required key must be present; an
// absent optional one leaves the default of ClaudeInstance.
struct Field {
  std::string_view key;
  Kind kind;
  bool required;
};

// The record's keys, in the order of `ClaudeInstance`.
constexpr Field kFields[] = {
    {"pid", Kind::u32, true},           {"sessionId", Kind::text, false},
    {"cwd", Kind::text, false},         {"startedAt", Kind::i64, false},
    {"updatedAt", Kind::i64, false},    {"version", Kind::text, false},
    {"kind", Kind::text, false},        {"entrypoint", Kind::text, false},
    {"name", Kind::text, false},        {"nameSource", Kind::text, false},
    {"status", Kind::text, false},      {"waitingFor", Kind::lenient, false},
    {"messagingSocketPath", Kind::text, false}, {"procStart", Kind::text, false},
    {"pidDomain", Kind::lenient, false}};

// Maps a text or lenient key to its field. parse_instance_record dereferences the result
// unchecked, so a new key of those kinds in kFields needs a line here as well.
std::string* text_slot(ClaudeInstance& c, std::string_view key) {
  if (key == "sessionId") return &c.session_id;
  if (key == "cwd") return &c.cwd;
  if (key == "version") return &c.version;
  if (key == "kind") return &c.kind;
  if (key == "entrypoint") return &c.entrypoint;
  if (key == "name") return &c.name;
  if (key == "nameSource") return &c.name_source;
  if (key == "status") return &c.status;
  if (key == "waitingFor") return &c.waiting_for;
  if (key == "messagingSocketPath") return &c.messaging_socket_path;
  if (key == "procStart") return &c.proc_start;
  if (key == "pidDomain") return &c.pid_domain;
  return nullptr;
}

// "linux:<system>:<boot>" with both parts non-empty.
std::optional<std::pair<std::string_view, std::string_view>> linux_domain(std::string_view d) {
  if (!d.starts_with("linux:")) return std::nullopt;
  d.remove_prefix(6);
  // The first colon after the prefix splits the parts, so "linux:ab:cd" gives "ab" and "cd", and
  // further colons would stay in the second part.
  const std::size_t colon = d.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto system = d.substr(0, colon);
  auto boot = d.substr(colon + 1);
  if (system.empty() || boot.empty()) return std::nullopt;
  return std::pair{system, boot};
}

}  // namespace

// Compares without regard to ASCII case, so "Busy" and "BUSY" count too. The length test first
// keeps the indexing within the text.
bool ClaudeInstance::is_busy() const {
  if (status.size() != 4) return false;
  static constexpr std::string_view kBusy = "busy";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = status[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBusy[i]) return false;
  }
  return true;
}

// Walks kFields twice: first to refuse a record that gives a known key twice, since it would be
// unclear which value holds, then to fill the fields. Unknown keys are ignored, even when
// repeated.
std::optional<ClaudeInstance> parse_instance_record(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  for (const auto& f : kFields)
    if (doc->repeats_any("", {f.key})) return std::nullopt;
  ClaudeInstance c;
  for (const auto& f : kFields) {
    const json::Value* v = json::member(doc->value, f.key);
    if (!v) {
      if (f.required) return std::nullopt;
      continue;
    }
    switch (f.kind) {
      case Kind::text:
        if (!v->is_string()) return std::nullopt;
        *text_slot(c, f.key) = v->get<std::string>();
        break;
      case Kind::lenient:
        if (v->is_string()) *text_slot(c, f.key) = v->get<std::string>();
        break;
      case Kind::u32: {
        auto n = json::as_u64(*v);
        // The range is tested before the cast, or 4294967297 would be cut down to pid 1.
        if (!n || *n > UINT32_MAX) return std::nullopt;
        c.pid = static_cast<std::uint32_t>(*n);
        break;
      }
      case Kind::i64: {
        auto n = json::as_i64(*v);
        // Two keys have this kind, so whatever is not "startedAt" goes to updated_at. A third i64
        // key would need its own case.
        if (!n) return std::nullopt;
        (f.key == "startedAt" ? c.started_at : c.updated_at) = *n;
        break;
      }
    }
  }
  return c;
}

// Gives an empty list when the folder cannot be opened, and leaves out files that cannot be read
// or parsed. The pid comes from the record's text, not from the file name.
std::vector<ClaudeInstance> read_instances_in(const fs::path& dir) {
  std::vector<ClaudeInstance> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const auto ext = path::extension_of_name(name);
    if (!ext || *ext != "json") continue;
    const fs::path p = dir / name;
    auto bytes = files::read_whole(p, files::kSmallFileCap);
    if (!bytes) continue;
    auto rec = parse_instance_record(*bytes);
    if (!rec) continue;
    rec->path = p;
    out.push_back(std::move(*rec));
  }
  ::closedir(d);
  // The folder is read in no fixed order, so sorting makes the result steady by pid. Records with
  // equal pids stay in the order the folder gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const ClaudeInstance& a, const ClaudeInstance& b) { return a.pid < b.pid; });
  return out;
}

// A worker counts as spare when its dispatch has the source "spare" and a non-empty session id.
// One malformed worker voids the whole result, ids already collected included, so callers get
// either a full set or none. A worker whose dispatch is absent or null is merely passed over.
std::unordered_set<std::string> parse_spare_session_ids(std::string_view roster) {
  std::unordered_set<std::string> out;
  auto doc = json::parse_strict(roster);
  if (!doc || !doc->value.is_object()) return {};
  if (doc->repeats_any("", {"workers"})) return {};
  const json::Value* workers = json::member(doc->value, "workers");
  if (!workers) return out;
  if (!workers->is_object()) return {};
  for (const auto& [name, worker] : workers->items()) {
    if (!worker.is_object()) return {};
    // Must match the path form that RepeatedKey uses, or repeats_any would find nothing.
    const std::string where = "/workers/" + name;
    if (doc->repeats_any(where, {"dispatch"})) return {};
    const json::Value* dispatch = json::member(worker, "dispatch");
    if (!dispatch || dispatch->is_null()) continue;
    if (!dispatch->is_object()) return {};
    if (doc->repeats_any(where + "/dispatch", {"sessionId", "source"})) return {};
    std::string session_id, source;
    for (auto [key, slot] : {std::pair{"sessionId", &session_id}, std::pair{"source", &source}}) {
      const json::Value* v = json::member(*dispatch, key);
      if (!v) continue;
      if (!v->is_string()) return {};
      *slot = v->get<std::string>();
    }
    if (source == "spare" && !session_id.empty()) out.insert(std::move(session_id));
  }
  return out;
}

std::unordered_set<std::string> spare_session_ids(const ClaudeHome& home) {
  auto bytes = files::read_whole(home.dir / "daemon" / "roster.json", files::kSmallFileCap);
  if (!bytes) return {};
  return parse_spare_session_ids(*bytes);
}

std::optional<std::string> process_start_token(std::uint32_t pid) {
  return procinfo::start_token(pid);
}

// Works by arithmetic alone, so the process's time zone and locale play no part. The day is padded
// with a space, not a zero, which keeps the text at 24 characters for years of four digits.
std::string start_time_text(std::int64_t secs) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t days = secs / 86400, rest = secs % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 gives day 0 and rest
  // -1, which become day -1 and rest 86399, or 23:59:59.
  if (rest < 0) rest += 86400, --days;
  // Day 0 was a Thursday, index 4. The second modulo keeps earlier days in range: day -5 gives -1,
  // then 6, a Saturday.
  const int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  const std::int64_t z = days + 719468;
  // Years start in March here, so the leap day falls at the end. For day 0, z is 719468, era 4,
  // doe 135080, yoe 369, doy 306 and mp 10; that gives day 1, month 1 and, with one added for
  // January, year 1970.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %lld", kDays[weekday], kMonths[month - 1],
                static_cast<int>(day), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60), static_cast<long long>(year));
  return buf;
}

// Adds the process's start ticks, turned into seconds, to the boot time. Gives nothing when the
// boot time, the tick rate or the token is missing.
std::optional<std::string> process_start_time_text(std::uint32_t pid) {
  // Read once and kept for the life of this program, a failed read included. The search starts
  // with a newline so that it matches a line's start, and the 7 skips "\nbtime ".
  static const std::optional<std::int64_t> boot = []() -> std::optional<std::int64_t> {
    auto stat = files::read_whole("/proc/stat", 1 << 20);
    if (!stat) return std::nullopt;
    const auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoll(stat->c_str() + at + 7, nullptr, 10);
  }();
  const long hz = ::sysconf(_SC_CLK_TCK);
  auto ticks = process_start_token(pid);
  if (!boot || hz <= 0 || !ticks) return std::nullopt;
  // Whole division drops the fraction: 12345 ticks at 100 per second add 123 seconds.
  return start_time_text(*boot + static_cast<std::int64_t>(std::strtoull(ticks->c_str(), nullptr, 10) /
                                                           static_cast<unsigned long long>(hz)));
}

// Tests the layout alone, not whether the hour is in range or the weekday fits the date. That is
// enough to choose the comparison in instance_liveness, which then compares whole texts.
bool is_start_time_text(std::string_view s) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Must come first, as the fixed positions below rely on 24 characters.
  if (s.size() != 24) return false;
  auto digit = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  for (std::size_t i : {3u, 7u, 10u, 19u})
    if (s[i] != ' ') return false;
  if (s[13] != ':' || s[16] != ':') return false;
  if (std::ranges::find(kDays, s.substr(0, 3)) == std::end(kDays)) return false;
  if (std::ranges::find(kMonths, s.substr(4, 3)) == std::end(kMonths)) return false;
  if (!(s[8] == ' ' || s[8] == '1' || s[8] == '2' || s[8] == '3')) return false;
  for (std::size_t i : {9u, 11u, 12u, 14u, 15u, 17u, 18u, 20u, 21u, 22u, 23u})
    if (!digit(i)) return false;
  return true;
}

// Doubt counts as the same process: when the current token cannot be read, or the recorded one
// lacks the token's shape, nothing proves that the pid was reused.
bool same_process(std::string_view recorded, const std::optional<std::string>& current) {
  if (!current) return true;
  if (!procinfo::is_start_token_shape(recorded)) return true;
  return *current == recorded;
}

// Dead means that no process has the pid, RecycledPid that another process has it now. A start
// time that cannot be read leaves the record Live.
Liveness instance_liveness(const ClaudeInstance& inst) {
  if (inst.pid == 0) return Dead{};
  if (!procinfo::process_exists(inst.pid)) return Dead{};
  // A record in the 24-character form is compared with that form of the
  // process's start; one in the form Claude Code writes here, with the
  // tick count.
  if (is_start_time_text(inst.proc_start)) {
    auto now = process_start_time_text(inst.pid);
    if (!now || *now == inst.proc_start) return Live{};
    return RecycledPid{inst.proc_start, *now};
  }
  auto now = process_start_token(inst.pid);
  if (same_process(inst.proc_start, now)) return Live{};
  // A token is present here, because same_process answers true without one.
  return RecycledPid{inst.proc_start, *now};
}

std::optional<std::string> local_pid_domain() {
  const std::string& d = procinfo::local_pid_domain();
  if (d.empty()) return std::nullopt;
  return d;
}

std::pair<std::vector<ClaudeInstance>, std::vector<std::pair<ClaudeInstance, RecycledPid>>>
live_instances_detailed(const ClaudeHome& home, std::string_view local_domain) {
  const auto spare = spare_session_ids(home);
  std::vector<ClaudeInstance> live;
  std::vector<std::pair<ClaudeInstance, RecycledPid>> dropped;
  // The domain is tested before liveness, since a pid from another domain could match an unrelated
  // local process. With an empty local domain, records that name a domain are skipped. Dead
  // records end up in neither list.
  for (auto& rec : read_instances_in(home.dir / "sessions")) {
    if (spare.contains(rec.session_id)) continue;
    if (!rec.pid_domain.empty() && (local_domain.empty() || rec.pid_domain != local_domain))
      continue;
    Liveness l = instance_liveness(rec);
    if (std::holds_alternative<Live>(l)) {
      live.push_back(std::move(rec));
    } else if (auto* r = std::get_if<RecycledPid>(&l)) {
      dropped.emplace_back(std::move(rec), std::move(*r));
    }
  }
  return {std::move(live), std::move(dropped)};
}

std::pair<std::vector<ClaudeInstance>, std::vector<std::pair<ClaudeInstance, RecycledPid>>>
live_instances_detailed(const ClaudeHome& home) {
  return live_instances_detailed(home, procinfo::local_pid_domain());
}

std::vector<ClaudeInstance> live_instances(const ClaudeHome& home) {
  return live_instances_detailed(home).first;
}

// True when the record comes from the same system under another domain, hence another boot, and
// both its times lie before this boot. With boot_ms 5000, updated 4000 and started 3000 give true,
// but started 6000 gives false. A missing domain, boot time or update time gives false, which
// keeps the record.
bool left_by_a_previous_boot(const ClaudeInstance& inst, const std::optional<std::string>& domain,
                             std::optional<std::int64_t> boot_ms) {
  if (!domain || !boot_ms) return false;
  const auto ours = linux_domain(*domain);
  const auto theirs = linux_domain(inst.pid_domain);
  if (!ours || !theirs || ours->first != theirs->first) return false;
  if (inst.pid_domain == *domain) return false;
  return inst.updated_at > 0 && std::max(inst.updated_at, inst.started_at) < *boot_ms;
}

// Keeps records whose domain is named and differs from the given one, unless they are spare,
// superseded by a later local start or left by an earlier boot. Without a domain the result is
// empty, as nothing can be told apart.
std::vector<ClaudeInstance> foreign_instances_with(const ClaudeHome& home,
                                                   const std::optional<std::string>& domain,
                                                   std::optional<std::int64_t> boot_ms) {
  const auto spare = spare_session_ids(home);
  // The map below keys on views into these records' session ids, so they must stay in place until
  // the end; results are therefore copied out, not moved.
  const auto records = read_instances_in(home.dir / "sessions");
  // The latest local start of each conversation, for the superseding test.
  std::unordered_map<std::string_view, std::int64_t> local_start;
  if (domain) {
    for (const auto& r : records) {
      if (r.pid_domain != *domain) continue;
      auto [it, fresh] = local_start.try_emplace(r.session_id, r.started_at);
      // Several local records may share a conversation, and the latest start is the one that
      // counts.
      if (!fresh) it->second = std::max(it->second, r.started_at);
    }
  }
  std::vector<ClaudeInstance> out;
  for (const auto& r : records) {
    if (spare.contains(r.session_id) || r.pid_domain.empty()) continue;
    if (!domain || r.pid_domain == *domain) continue;
    if (!r.session_id.empty()) {
      auto it = local_start.find(r.session_id);
      // The local start must be strictly later; with equal times the foreign record stays.
      if (it != local_start.end() && it->second > r.started_at) continue;
    }
    if (left_by_a_previous_boot(r, domain, boot_ms)) continue;
    out.push_back(r);
  }
  return out;
}

}  // namespace ombrel_claude_state
