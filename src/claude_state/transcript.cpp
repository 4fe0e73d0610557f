// The meta of one Claude Code transcript, read from its last 262,144 bytes.
#include "claude_state/transcript.hpp"

#include <unordered_map>

#include "claude_state/guarded.hpp"
#include "claude_state/json.hpp"
#include "claude_state/path.hpp"
#include "claude_state/text.hpp"
#include "claude_state/turn_end.hpp"
#include "common/text.hpp"

namespace ombrel_claude_state {

namespace {

// When the cache holds this many entries it is emptied as a whole before the next insertion, so it
// never grows beyond the limit.
constexpr std::size_t kMaxEntries = 8192;

// Size and modification time are part of the key, so a changed file misses the cache without any
// explicit invalidation. Its old entry stays until the cache is cleared.
struct CacheKey {
  std::string path;  // component form
  std::uint64_t size;
  std::optional<files::FileTime> modified;
  bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const {
    std::size_t h = std::hash<std::string>()(k.path);
    h ^= std::hash<std::uint64_t>()(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    // A missing time adds nothing to the hash; equality still tells it from a present one.
    if (k.modified) {
      h ^= std::hash<std::int64_t>()(k.modified->sec * 1'000'000'000 + k.modified->nsec) +
           0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};

using MetaCache = std::unordered_map<CacheKey, TranscriptMeta, CacheKeyHash>;

Guarded<MetaCache>& meta_cache() {
  static Guarded<MetaCache> c;
  return c;
}

RE2::Options pattern_options() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_dot_nl(false);
  return o;
}

}  // namespace

// `p` must be the literal text every match starts with, because `last_capture` tries the pattern
// only where that text occurs.
FieldPattern::FieldPattern(std::string_view pattern, std::string p)
    : re(re2::StringPiece(pattern.data(), pattern.size()), pattern_options()), prefix(std::move(p)) {}

// A JSON string value: any character but a quote or a backslash, or a
// backslash and any character but a line feed.
constexpr std::string_view kStringBody = R"re("((?:[^"\\]|\\.)*)")re";

// Compiled at first use and shared afterwards. The opening quote must follow the colon directly,
// so a value written after a space is not found.
const FieldPattern& cwd_pattern() {
  static const FieldPattern p(std::string(R"("cwd":)").append(kStringBody), R"("cwd":)");
  return p;
}
const FieldPattern& custom_title_pattern() {
  static const FieldPattern p(std::string(R"("customTitle":)").append(kStringBody), R"("customTitle":)");
  return p;
}
const FieldPattern& ai_title_pattern() {
  static const FieldPattern p(std::string(R"("aiTitle":)").append(kStringBody), R"("aiTitle":)");
  return p;
}
const FieldPattern& git_branch_pattern() {
  static const FieldPattern p(std::string(R"("gitBranch":)").append(kStringBody), R"("gitBranch":)");
  return p;
}
const FieldPattern& version_pattern() {
  // The closing quote is part of the pattern, so "1.2.3" matches and "1.2.3-beta" does not.
  static const FieldPattern p(R"re("version":"(\d+\.\d+\.\d+)")re", R"("version":)");
  return p;
}

// Returns the value of the last match, decoded, or an empty text when there is none.
std::string last_capture(const FieldPattern& pattern, std::string_view text) {
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[2];
  std::optional<re2::StringPiece> last;
  std::size_t pos = 0;
  // Every match begins with the literal prefix: jump from one occurrence to
  // the next and try an anchored match there. This finds the same
  // non-overlapping matches, left to right, as a plain scan.
  while (pos <= text.size()) {
    if (!pattern.prefix.empty()) {
      pos = text.find(pattern.prefix, pos);
      if (pos == std::string_view::npos) break;
    }
    const RE2::Anchor anchor = pattern.prefix.empty() ? RE2::UNANCHORED : RE2::ANCHOR_START;
    if (!pattern.re.Match(whole, pos, text.size(), anchor, groups, 2)) {
      if (pattern.prefix.empty()) break;
      // The prefix occurs here without a fitting value; one byte further on, `find` jumps to the
      // next occurrence.
      ++pos;
      continue;
    }
    last = groups[1].data() ? std::optional(groups[1]) : std::optional(re2::StringPiece());
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    // Continues behind the match, and moves at least one byte even when the match is empty, so the
    // loop always ends.
    pos = end > pos ? end : pos + 1;
  }
  if (!last || !last->data()) return {};
  const std::string raw(last->data(), last->size());
  // The capture is the inside of a JSON string, so putting the quotes back lets the parser resolve
  // its escapes. If that fails, the raw text is returned.
  auto decoded = json::parse("\"" + raw + "\"");
  if (decoded && decoded->is_string()) return decoded->get<std::string>();
  return raw;
}

std::string strip_controls(std::string s) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      changed = true;
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      changed = true;
      // Skips the second byte too; left alone it would be a stray continuation byte.
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return changed ? out : s;
}

std::optional<std::string> read_tail_text(const std::filesystem::path& path, std::uint64_t size) {
  // A file of 300000 bytes is read from offset 37856.
  const std::uint64_t start = size >= kTailBytes ? size - kTailBytes : 0;
  auto bytes = files::read_range(path, start);
  if (!bytes) return std::nullopt;
  std::string text = ombrel_config_common::lossy_utf8(*bytes);
  // Strictly greater: at exactly `kTailBytes` the read began at 0 and the first line is whole. A
  // tail without a line feed is kept as it is.
  if (size > kTailBytes) {
    const std::size_t nl = text.find('\n');
    if (nl != std::string::npos) text.erase(0, nl + 1);
  }
  return text;
}

std::optional<TranscriptMeta> read_transcript_meta(const std::filesystem::path& path) {
  const auto st = files::stat(path);
  if (!st) return std::nullopt;
  // The key comes from the stat taken before the read. If the file grows in between, the next call
  // sees another size and reads again.
  CacheKey key{path::component_key(path.native()), st->size, st->modified};
  auto hit = meta_cache().with([&](MetaCache& c) -> std::optional<TranscriptMeta> {
    auto it = c.find(key);
    if (it == c.end()) return std::nullopt;
    return it->second;
  });
  // The outer layer is the result of `with`, the inner one tells whether the lookup found an
  // entry.
  if (hit && *hit) return **hit;

  // Reading and parsing happen outside `with`, so two callers may do the same work at once;
  // `insert_or_assign` then lets the later result stand.
  const auto tail = read_tail_text(path, st->size);
  if (!tail) return std::nullopt;

  TranscriptMeta meta;
  meta.turn_end_ms = turn_end_remembered(path, st->size, kTailBytes, turn_end_from_tail(*tail),
                                         turn_end_from_tail);
  meta.cwd = last_capture(cwd_pattern(), *tail);
  meta.custom_title = strip_controls(last_capture(custom_title_pattern(), *tail));
  meta.ai_title = strip_controls(last_capture(ai_title_pattern(), *tail));
  meta.version = last_capture(version_pattern(), *tail);
  meta.git_branch = last_capture(git_branch_pattern(), *tail);
  meta.last_type = last_meaningful_type(*tail);
  meta.context = context_from_tail(*tail);
  meta.modified = st->modified;

  meta_cache().with([&](MetaCache& c) {
    if (c.size() >= kMaxEntries) c.clear();
    c.insert_or_assign(std::move(key), meta);
    return true;
  });
  return meta;
}

}  // namespace ombrel_claude_state
