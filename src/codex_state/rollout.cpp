// Codex rollout files: the index by session id and the meta of one rollout,
// read from its first line and its last 262,144 bytes.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "claude_state/guarded.hpp"
#include "claude_state/json.hpp"
#include "claude_state/path.hpp"
#include "claude_state/text.hpp"
#include "claude_state/time.hpp"
#include "claude_state/transcript.hpp"
#include "claude_state/turn_end.hpp"
#include "codex_state/sessions.hpp"
#include "common/text.hpp"

namespace ombrel_codex_state {

namespace fs = std::filesystem;
namespace cs = ombrel_claude_state;
namespace json = ombrel_claude_state::json;
namespace text = ombrel_claude_state::text;

namespace {

// Both caches are emptied whole when an insertion finds them at their bound. After 4096 keys the
// next insertion clears the map and leaves one entry.
constexpr std::size_t kMaxKeys = 4096;
constexpr std::size_t kMaxMetas = 8192;

// Identifies one state of a file. When a rollout grows or its time changes, the key differs, so
// the old entry is no longer found and lingers until the cache is cleared.
struct MetaKey {
  std::string path;
  std::uint64_t size;
  std::optional<FileTime> modified;
  bool operator==(const MetaKey&) const = default;
};

// Must stay in step with MetaKey's equality: keys that compare equal have to hash alike, so a
// field left out of the comparison may not be mixed in here.
struct MetaKeyHash {
  std::size_t operator()(const MetaKey& k) const {
    std::size_t h = std::hash<std::string>()(k.path);
    auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(k.size);
    // Seconds and nanoseconds become one number, so 2 s and 5 ns give 2,000,000,005. A missing
    // time adds nothing to the hash, and equality still tells it from a time of zero.
    if (k.modified) mix(static_cast<std::uint64_t>(k.modified->sec * 1'000'000'000 + k.modified->nsec));
    return h;
  }
};

using KeyCache = std::unordered_map<std::string, std::string>;
using MetaCache = std::unordered_map<MetaKey, RolloutMeta, MetaKeyHash>;

// The language initialises a function-local static once, on the first call, even when several
// threads arrive together.
cs::Guarded<KeyCache>& key_cache() {
  static cs::Guarded<KeyCache> c;
  return c;
}

cs::Guarded<MetaCache>& meta_cache() {
  static cs::Guarded<MetaCache> c;
  return c;
}

// Goes depth first and keeps collecting after a failure: an unreadable entry or subfolder only
// turns the result to false, while the files found elsewhere stay in `out`.
bool walk(const fs::path& dir, const ListDir& list, std::vector<fs::path>& out) {
  auto listing = list(dir);
  if (!listing) return false;
  bool complete = true;
  for (const auto& entry : *listing) {
    if (!entry) {
      complete = false;
      continue;
    }
    fs::path p = dir / entry->name;
    bool is_dir = entry->type == DT_DIR;
    // The listing's type says nothing about a link's target, so stat follows it. A link to a
    // folder is walked; a dangling one fails stat and is then judged by its name like a file.
    if (entry->type == DT_LNK || entry->type == DT_UNKNOWN) {
      struct ::stat st {};
      is_dir = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (!walk(p, list, out)) complete = false;
      continue;
    }
    const auto ext = cs::path::extension_of_name(entry->name);
    if (ext && *ext == "jsonl" && ombrel_config_common::is_utf8(entry->name) && entry->name.starts_with("rollout-"))
      out.push_back(std::move(p));
  }
  return complete;
}

// The meta line: "type" and "payload" with its four fields.
struct MetaLine {
  // A MetaLine that parse_meta_line returns has a session id that is not empty, while cwd may be
  // empty.
  std::string session_id, cwd;
  std::optional<std::string> timestamp;
  bool subagent = false;
};

// Refuses the whole line at the first thing out of shape, so a caller gets either a usable meta or
// nothing, not a half-filled one.
std::optional<MetaLine> parse_meta_line(std::string_view line) {
  auto doc = json::parse_strict(text::trim(line));
  if (!doc || !doc->value.is_object()) return std::nullopt;
  // With a repeated key it would be unclear which value counts, so the line is refused. Only the
  // keys read here are checked; repeats of others do no harm.
  if (doc->repeats_any("", {"type", "payload"})) return std::nullopt;
  const json::Value& v = doc->value;
  const json::Value* type = json::member(v, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const json::Value* payload = json::member(v, "payload");
  if (payload && !payload->is_null() && !payload->is_object()) return std::nullopt;
  if (payload && payload->is_object()) {
    if (doc->repeats_any("/payload", {"session_id", "cwd", "timestamp", "source"})) return std::nullopt;
    // Null counts as absent but another type refuses the line: "cwd": null gives an empty cwd,
    // "cwd": 5 gives no meta at all.
    for (auto key : {"session_id", "cwd", "timestamp"}) {
      const json::Value* f = json::member(*payload, key);
      if (f && !f->is_null() && !f->is_string()) return std::nullopt;
    }
  }
  if (type->get_ref<const std::string&>() != "session_meta") return std::nullopt;
  if (!payload || payload->is_null()) return std::nullopt;
  MetaLine m;
  if (const std::string* id = json::string_member(*payload, "session_id")) m.session_id = *id;
  if (m.session_id.empty()) return std::nullopt;
  if (const std::string* cwd = json::string_member(*payload, "cwd")) m.cwd = *cwd;
  if (const std::string* ts = json::string_member(*payload, "timestamp")) m.timestamp = *ts;
  // The source may have any shape, but only an object can mark a subagent. The key's presence
  // decides, whatever its value, so {"subagent": null} counts too.
  if (const json::Value* source = json::member(*payload, "source"); source && source->is_object())
    m.subagent = source->contains("subagent");
  return m;
}

// The pointer leads into `rec` and is valid only while that value lives unchanged.
const std::string* payload_type(const json::Value& rec) {
  const json::Value* payload = json::member(rec, "payload");
  return payload && payload->is_object() ? json::string_member(*payload, "type") : nullptr;
}

}  // namespace

// Returns nothing when the folder cannot be opened. A read error midway instead adds one empty
// entry, which walk takes as a sign that the listing is incomplete.
std::optional<Listing> list_dir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  Listing out;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, and a
    // value left by an earlier call would look like an error.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) out.push_back(std::nullopt);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry.
    out.push_back(DirEntry{std::string(name), e->d_type});
  }
  ::closedir(d);
  return out;
}

namespace {

// The rollout walk over descriptors: each folder opened relative to its
// parent's and each file's metadata read relative to its folder's, so no
// path is looked up whole. It keeps the limits a walk by whole paths meets:
// a path of PATH_MAX bytes or more cannot be opened or examined, and a path
// through more than 40 links fails as a loop does.
class Scanner {
 public:
  static constexpr int kMaxLinks = 40;

  Scanner(RolloutScan& out, bool with_times) : out_(out), with_times_(with_times) {}

  // Takes `fd`; false when some folder of it could not be listed.
  bool walk(int fd, const std::string& dir, int links) {
    // From here the stream owns the descriptor and closedir closes it; only when fdopendir fails
    // must it be closed by hand.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return false;
    }
    // Asks the open descriptor, not the path, so the identity belongs to the folder really being
    // listed. It is recorded before the entries are read, which puts each parent ahead of its
    // subfolders. Zeros stand for an identity that could not be read.
    if (struct ::stat st {}; ::fstat(fd, &st) == 0)
      out_.folders.push_back(ScannedFolder{dir, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    else
      out_.folders.push_back(ScannedFolder{dir, 0, 0});
    bool complete = true;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) complete = false;
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // A subfolder is walked inside this call while the parent's stream stays open, so one
      // descriptor is held per level of depth.
      if (!entry(fd, dir, e->d_name, e->d_type, links)) complete = false;
    }
    ::closedir(d);
    return complete;
  }

 private:
  // Returns false only when a folder could not be opened or fully listed. Names that are not
  // rollouts, and files whose metadata cannot be read, leave the scan complete.
  bool entry(int fd, const std::string& dir, const char* c_name, unsigned char type, int links) {
    const std::string_view name = c_name;
    // The limit includes the terminating null. With a PATH_MAX of 4096 and a folder path of 4000
    // bytes, a name of 94 bytes fits (4095) and one of 95 does not (4096).
    const bool too_long = dir.size() + 1 + name.size() >= PATH_MAX;
    struct ::stat st {};
    bool have_st = false;
    bool is_dir = type == DT_DIR;
    bool is_link = type == DT_LNK;
    // An unknown type takes two looks: this one does not follow links and tells whether the entry
    // is one, the next follows it to learn what it leads to.
    if (!too_long && type == DT_UNKNOWN)
      is_link = ::fstatat(fd, c_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (!too_long && (type == DT_LNK || type == DT_UNKNOWN)) {
      // One link more than a lookup follows cannot be examined.
      have_st = !(is_link && links + 1 > kMaxLinks) && ::fstatat(fd, c_name, &st, 0) == 0;
      // A link that is broken or one too many leaves is_dir false, so the entry goes on to the
      // name check and can still be listed as a file.
      is_dir = have_st && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (too_long) return false;
      // Counts the links along this path, not in the whole walk, so siblings start from the same
      // number. This is also what ends a cycle: a link back to a parent folder is followed until
      // the count reaches 40, and the next one is not examined.
      const int child_links = links + (is_link ? 1 : 0);
      // Opens relative to the parent's descriptor. Links are followed here, as O_NOFOLLOW is not
      // given. The nested walk takes over the child descriptor and closes it.
      const int child = ::openat(fd, c_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child < 0) return false;
      return walk(child, dir + "/" + std::string(name), child_links);
    }
    const auto ext = cs::path::extension_of_name(name);
    if (!ext || *ext != "jsonl" || !ombrel_config_common::is_utf8(name) || !name.starts_with("rollout-")) return true;
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append(1, '/').append(name);
    out_.files.emplace_back(std::move(path));
    if (!with_times_) return true;
    // For links and unknown types `st` was already filled above by following the entry. Other
    // types have not been examined yet, so their metadata is read here, and only when times are
    // wanted.
    if (type == DT_LNK || type == DT_UNKNOWN) {
      if (is_link) out_.linked = true;
    } else if (!too_long) {
      have_st = ::fstatat(fd, c_name, &st, 0) == 0;
    }
    std::int64_t ms = -1;
    if (have_st) {
      // A file with two hard links has a link count of 2 and can be changed through the other
      // name, perhaps outside the tree.
      if (S_ISLNK(st.st_mode) || st.st_nlink > 1) out_.linked = true;
      // 5 s and 7,900,000 ns give 5007: the part below a millisecond is dropped. A time before the
      // epoch keeps the -1.
      if (st.st_mtim.tv_sec >= 0)
        ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    }
    // Pushed for each file added with times on, even when its metadata failed, so that
    // modified_ms[i] belongs to files[i].
    out_.modified_ms.push_back(ms);
    return true;
  }

  // Held by reference: the scan result must outlive the scanner, which appends to it throughout
  // the recursion.
  RolloutScan& out_;
  bool with_times_;
};

}  // namespace

// Without a sessions folder the listing is empty, and complete when the
// home itself is a folder.
static std::optional<bool> without_sessions(const fs::path& home, const fs::path& dir) {
  // Nothing means that the sessions path exists and the caller must go on to list it. Otherwise
  // the answer is final: true for a home that has no sessions yet, false when the home is missing
  // or not a folder.
  if (cs::files::stat(dir)) return std::nullopt;
  const auto h = cs::files::stat(home);
  return h && h->directory;
}

RolloutScan scan_rollouts(const fs::path& home, bool with_times) {
  RolloutScan out;
  const fs::path dir = home / "sessions";
  if (const auto complete = without_sessions(home, dir)) {
    out.complete = *complete;
    return out;
  }
  // A path too long or a failed open returns with `complete` still at its default of false, so an
  // empty list is not mistaken for an empty tree.
  const int fd = dir.native().size() >= PATH_MAX ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  // The descriptor passes to walk, which closes it on each of its ways out, so nothing is closed
  // here.
  out.complete = Scanner(out, with_times).walk(fd, dir.native(), 0);
  return out;
}

RolloutFiles rollout_files(const fs::path& home) {
  RolloutScan scan = scan_rollouts(home, false);
  return RolloutFiles{std::move(scan.files), scan.complete};
}

RolloutFiles rollout_files(const fs::path& home, const ListDir& list) {
  RolloutFiles out;
  const fs::path dir = home / "sessions";
  if (const auto complete = without_sessions(home, dir)) {
    out.complete = *complete;
    return out;
  }
  // The given listing decides names and types, but links and unknown types are still looked up on
  // the real disk by walk.
  out.complete = walk(dir, list, out.files);
  return out;
}

bool uuid_groups(std::span<const std::string_view, 5> groups) {
  static constexpr std::size_t kLens[5] = {8, 4, 4, 4, 12};
  for (std::size_t k = 0; k < 5; ++k) {
    if (groups[k].size() != kLens[k]) return false;
    for (char c : groups[k])
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Splits the stem at each dash and tests the last five pieces. "rollout-2025-01-02T03-04-05-"
// followed by an id gives 11 pieces, so the id starts at piece 6. A stem that is only an id passes
// too, unlike in session_id_from_held_name, which needs the prefix and a further part.
std::optional<std::string> session_id_from_filename(const fs::path& p) {
  const auto name = cs::path::file_name(p.native());
  if (!name) return std::nullopt;
  const std::string_view stem = cs::path::stem_of_name(*name);
  if (!ombrel_config_common::is_utf8(stem)) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = stem.find('-', i);
    // Two dashes in a row give an empty piece, which uuid_groups refuses by its length if it falls
    // among the last five.
    parts.push_back(stem.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (parts.size() < 5) return std::nullopt;
  const std::size_t first = parts.size() - 5;
  if (!uuid_groups(std::span<const std::string_view, 5>(parts.data() + first, 5))) return std::nullopt;
  // The pieces are views into one text with the dashes still between them, so the range from the
  // first to the end of the last is the whole id, 36 characters.
  const char* begin = parts[first].data();
  const char* end = parts.back().data() + parts.back().size();
  return std::string(begin, end);
}

RolloutIndex RolloutIndex::build(const CodexHome& home) {
  RolloutFiles listed = rollout_files(home.dir);
  RolloutIndex idx;
  idx.by_session.reserve(listed.files.size());
  for (std::size_t i = 0; i < listed.files.size(); ++i) {
    // When two files carry the same id, the one listed later wins. Files without an id stay in the
    // list but cannot be found by id.
    if (auto id = session_id_from_filename(listed.files[i])) idx.by_session.insert_or_assign(std::move(*id), i);
  }
  // Moved only after the loop, which still reads the names. The map holds positions, not pointers,
  // so it stays right after the move.
  idx.files = std::move(listed.files);
  idx.complete = listed.complete;
  return idx;
}

// The pointer leads into `files`, so it lasts only as long as the index and its list are left
// unchanged. The id is compared with its case.
const fs::path* RolloutIndex::by_id(std::string_view session_id) const {
  auto it = by_session.find(std::string(session_id));
  return it == by_session.end() ? nullptr : &files[it->second];
}

// The cache goes by the text as given, so two spellings of one folder have an entry each with the
// key worked out separately. A link changed later is not noticed until the entry is cleared.
std::string cwd_key_of(std::string_view cwd) {
  if (cwd.empty()) return {};
  const std::string text_cwd(cwd);
  // There are two layers of optional: the outer one is what `with` returns, the inner one says
  // whether the key was found. If either is empty, the key is worked out afresh.
  if (auto hit = key_cache().with([&](KeyCache& c) -> std::optional<std::string> {
        auto it = c.find(text_cwd);
        if (it == c.end()) return std::nullopt;
        return it->second;
      });
      hit && *hit)
    return **hit;
  // Resolving happens between the two uses of the cache, not inside a callback. Two callers may
  // therefore do the same work, and insert_or_assign lets the later one overwrite.
  std::string resolved = text_cwd;
  // A null byte would cut the path short at c_str() and resolve some other folder. Such text, like
  // a folder that no longer exists, goes to canon_key unresolved.
  if (text_cwd.find('\0') == std::string::npos) {
    if (std::unique_ptr<char, decltype(&::free)> real(::realpath(text_cwd.c_str(), nullptr), &::free); real)
      resolved = ombrel_config_common::lossy_utf8(real.get());
  }
  std::string key = cs::canon_key(resolved);
  key_cache().with([&](KeyCache& c) {
    if (c.size() >= kMaxKeys) c.clear();
    c.insert_or_assign(text_cwd, key);
    return true;
  });
  return key;
}

// Reads forward and lets each valid record replace the one before, so the newest usage wins. A
// later record that is malformed is skipped and does not erase an earlier good one.
std::optional<RolloutUsage> rollout_usage(std::string_view tail) {
  std::optional<RolloutUsage> found;
  text::Lines lines(tail);
  std::string_view line;
  while (lines.next(line)) {
    // A cheap text test spares parsing most other lines. It proves nothing by itself, as the words
    // may stand inside a message, so the payload's type is checked after parsing.
    if (!text::contains(line, "\"token_count\"")) continue;
    auto rec = json::parse(line);
    if (!rec || !rec->is_object()) continue;
    const json::Value* payload = json::member(*rec, "payload");
    if (!payload || !payload->is_object()) continue;
    const std::string* type = json::string_member(*payload, "type");
    if (!type || *type != "token_count") continue;
    const json::Value* info = json::member(*payload, "info");
    if (!info || !info->is_object()) continue;
    const json::Value* last = json::member(*info, "last_token_usage");
    if (!last || !last->is_object()) continue;
    const json::Value* total = json::member(*last, "total_tokens");
    const auto total_tokens = total ? json::as_u64(*total) : std::nullopt;
    // The total is required, while a missing window or timestamp only leaves its field at 0.
    if (!total_tokens) continue;
    RolloutUsage u;
    u.total_tokens = *total_tokens;
    if (const json::Value* w = json::member(*info, "model_context_window")) u.context_window = json::as_u64(*w).value_or(0);
    if (const std::string* ts = json::string_member(*rec, "timestamp")) u.at_ms = cs::parse_iso8601_ms(*ts).value_or(0);
    found = u;
  }
  return found;
}

// Reads from the end, so the first record that passes is the latest one and the search can stop
// there.
std::optional<std::int64_t> rollout_turn_end(std::string_view tail) {
  text::LinesBackward lines(tail);
  std::string_view line;
  while (lines.next(line)) {
    // The test is on exact text, with no space after the colon; a line written otherwise is not
    // parsed at all.
    if (!text::contains(line, "\"type\":\"task_complete\"") && !text::contains(line, "\"type\":\"agent_message\"") &&
        !text::contains(line, "\"type\":\"turn_aborted\""))
      continue;
    auto rec = json::parse(text::trim(line));
    if (!rec || !rec->is_object()) continue;
    // The text matched above may sit anywhere in the line, so both the outer type and the
    // payload's own type are checked again.
    const std::string* type = json::string_member(*rec, "type");
    if (!type || *type != "event_msg") continue;
    const std::string* ptype = payload_type(*rec);
    if (!ptype || (*ptype != "turn_aborted" && *ptype != "task_complete" && *ptype != "agent_message")) continue;
    // A record without a readable timestamp does not end the search; the next older one is tried.
    if (const std::string* ts = json::string_member(*rec, "timestamp"))
      if (auto ms = cs::parse_iso8601_ms(*ts)) return ms;
  }
  return std::nullopt;
}

// The last start or completion in the tail decides: started, complete, started gives
// "task_started". Other events leave the state as it was, and a tail with neither gives an empty
// one.
std::string rollout_state(std::string_view tail) {
  std::string state;
  text::Lines lines(tail);
  std::string_view line;
  while (lines.next(line)) {
    line = text::trim(line);
    if (line.empty()) continue;
    auto rec = json::parse(line);
    if (!rec || !rec->is_object()) continue;
    const std::string* ptype = payload_type(*rec);
    if (ptype && (*ptype == "task_complete" || *ptype == "task_started")) state = *ptype;
  }
  return state;
}

// Combines the first line, which says what the session is, with the tail, which says where it
// stands. Failures are not cached, so a file without a complete meta yet is read again on the next
// call.
std::optional<RolloutMeta> read_rollout_meta(const fs::path& path) {
  // Taken before any reading, and the same size and time serve the key and the tail. If the file
  // grows meanwhile, the next call sees another size, misses the cache and reads anew.
  const auto st = cs::files::stat(path);
  if (!st) return std::nullopt;
  MetaKey key{cs::path::component_key(path.native()), st->size, st->modified};
  if (auto hit = meta_cache().with([&](MetaCache& c) -> std::optional<RolloutMeta> {
        auto it = c.find(key);
        if (it == c.end()) return std::nullopt;
        return it->second;
      });
      hit && *hit)
    return **hit;

  const auto first = cs::files::read_first_line(path);
  if (!first || !ombrel_config_common::is_utf8(*first)) return std::nullopt;
  const auto line = parse_meta_line(*first);
  if (!line) return std::nullopt;

  RolloutMeta meta;
  meta.session_id = line->session_id;
  meta.cwd = line->cwd;
  // This key is stored with the meta, so a cache hit returns it without resolving the folder
  // again.
  meta.cwd_key = cwd_key_of(meta.cwd);
  if (line->timestamp) meta.started_ms = cs::parse_iso8601_ms(*line->timestamp).value_or(0);
  meta.subagent = line->subagent;
  meta.modified = st->modified;

  const auto tail = cs::read_tail_text(path, st->size);
  if (!tail) return std::nullopt;
  meta.state = rollout_state(*tail);
  meta.usage = rollout_usage(*tail);
  const auto found = rollout_turn_end(*tail);
  // State and usage come straight from the tail, but the turn end goes through
  // turn_end_remembered, which also gets the scanner itself; its signature is bound to that call.
  meta.turn_end_ms = cs::turn_end_remembered(path, st->size, cs::kTailBytes, found, rollout_turn_end);

  meta_cache().with([&](MetaCache& c) {
    if (c.size() >= kMaxMetas) c.clear();
    // The key is moved because this is its last use, while the meta is copied because it is still
    // to be returned.
    c.insert_or_assign(std::move(key), meta);
    return true;
  });
  return meta;
}

}  // namespace ombrel_codex_state
