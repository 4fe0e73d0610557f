// Claude Code transcripts: the index of transcript files, and the meta read
// from one transcript's tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "claude_state/context.hpp"
#include "claude_state/files.hpp"
#include "claude_state/home.hpp"
#include "claude_state/last_type.hpp"

namespace ombrel_claude_state {

// ---- index ---------------------------------------------------------------

struct TranscriptFiles {
  std::vector<std::filesystem::path> files;
  bool complete = false;
};

// Every `projects/<folder>/<id>.jsonl` in listing order. `complete` is false
// when some folder or entry could not be read.
TranscriptFiles transcript_files(const ClaudeHome& home);

// The project folder name Claude Code uses for a working folder; nothing for
// a folder whose name would have 201 characters or more.
std::optional<std::string> project_slug(std::string_view cwd);

struct TranscriptIndex {
  std::vector<std::filesystem::path> files;
  std::unordered_map<std::string, std::size_t> stems;
  std::unordered_map<std::string, std::vector<std::size_t>> folders;
  bool complete = false;

  static TranscriptIndex build(const ClaudeHome& home);

  // The transcript of a session id; nullptr when none was listed.
  const std::filesystem::path* by_stem(std::string_view session_id) const;

  // The transcripts of a working folder; nothing rather than an empty list.
  std::optional<std::vector<const std::filesystem::path*>> paths_for_cwd(std::string_view cwd) const;
};

// Session id to transcript path, the later-listed file winning.
std::unordered_map<std::string, std::filesystem::path> build_transcript_index(const ClaudeHome& home);

// ---- meta ----------------------------------------------------------------

struct TranscriptMeta {
  std::optional<std::int64_t> turn_end_ms;
  std::optional<ContextUsage> context;
  std::string cwd;
  std::string custom_title;
  std::string ai_title;
  std::string version;
  std::string git_branch;
  std::string last_type;
  std::optional<files::FileTime> modified;

  friend bool operator==(const TranscriptMeta&, const TranscriptMeta&) = default;
};

// A field pattern: the regular expression and the literal text every match
// begins with (lets the scan jump between candidate positions).
struct FieldPattern {
  FieldPattern(std::string_view pattern, std::string prefix);
  RE2 re;
  std::string prefix;
};

const FieldPattern& cwd_pattern();
const FieldPattern& custom_title_pattern();
const FieldPattern& ai_title_pattern();
const FieldPattern& git_branch_pattern();
const FieldPattern& version_pattern();

// Group 1 of the last match, decoded as JSON string content (raw when that
// fails); empty when nothing matched.
std::string last_capture(const FieldPattern& pattern, std::string_view text);

// Removes U+0000..U+001F and U+007F..U+009F.
std::string strip_controls(std::string s);

// The meta of a transcript, from the process-wide cache while the file's
// size and modification time are unchanged. Nothing when the file cannot be
// examined or read.
std::optional<TranscriptMeta> read_transcript_meta(const std::filesystem::path& path);

// The tail of a file of `size` bytes as text: the last 262,144 bytes, the
// cut first line dropped when the file is longer.
std::optional<std::string> read_tail_text(const std::filesystem::path& path, std::uint64_t size);

}  // namespace ombrel_claude_state
