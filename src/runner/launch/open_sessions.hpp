// open-sessions.json in the state root: {"sessions": [PersistedSession, ...]},
// pretty-printed with two spaces and no line feed at the end.
//
// Differences from a plain temp-and-rename file: saves go through the private
// atomic writer (mode 0600, a temporary name of their own) one at a time, and
// a file that exists but does not read is renamed aside
// ("open-sessions.json.unreadable-<ms>") with a warning instead of being
// overwritten, with every saved session, by the next save.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runner/launch/persisted.hpp"

namespace ombrel_runner::restore {

inline constexpr std::string_view kLogTarget = "ombrel_runner::restore";
inline constexpr std::string_view kFileName = "open-sessions.json";

// The whole file: the member "sessions" (absent: none; other members
// skipped), or the first element of a top-level array.
struct File {
  std::vector<PersistedSession> sessions;
};
extern const json::RecordShape kFile;  // "struct File", no count text

json::Status read_value(json::Source& src, File& out);
// The records of a file's text; one record that does not read fails them all.
json::Result<std::vector<PersistedSession>> parse_file(std::string_view text);
// The file's text for these records.
std::string file_text(const std::vector<PersistedSession>& sessions);

// The records saved at `path`: none when the file is missing; none, with the
// file kept aside and a warning, when it does not read.
std::vector<PersistedSession> load_from(const std::filesystem::path& path);
// Replaces the file at `path` with these records. A failure leaves the old
// file in place and is not reported.
void save_to(const std::filesystem::path& path, const std::vector<PersistedSession>& sessions);

// The same for open-sessions.json in the state root; without a state root
// load gives none and save does nothing.
std::vector<PersistedSession> load();
void save(const std::vector<PersistedSession>& sessions);

}  // namespace ombrel_runner::restore
