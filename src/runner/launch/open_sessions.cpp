/*
 * Keeps the list of open sessions in a JSON file across runs. Loading first clears leftover
 * temporary copies, then reads, checks the encoding and parses; apart from a missing file, a
 * failure at any of these reading steps sets the file aside and gives an empty list. Saving builds
 * the whole text in memory and replaces the file in one step. One mutex covers both the clearing
 * and the replacing, so within this process neither runs in the middle of the other.
 */
#include "runner/launch/open_sessions.hpp"

#include <mutex>

#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/private_write.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"
#include "runner/keep_aside.hpp"

namespace ombrel_runner::restore {

namespace logging = ombrel_config_common::logging;

namespace {

using json::field;
using json::Presence;

json::Status read_session_list(json::Source& src, std::vector<PersistedSession>& out) {
  return read_sessions(src, out);
}

constexpr json::FieldDesc kFileFields[] = {
    field<&File::sessions, &read_session_list>("sessions", Presence::Defaulted),
};

// Two savers (the snapshot task and the quit path) must not overtake each
// other: the later list is the one that stays.
std::mutex save_mutex;

// Common end of the three failures in load_from: a read error, bytes that are not UTF-8, and text
// that does not parse. The caller then returns an empty list.
void not_read(const std::filesystem::path& path, const std::string& error) {
  logging::event(logging::Level::warn, kLogTarget, "the saved open sessions do not read, starting without them",
                 {{"path", path}, {"error", error}});
  stored::keep_aside(path, kLogTarget, "the unreadable open-sessions file is kept aside");
}

}  // namespace

const json::RecordShape kFile{"struct", "File", kFileFields};

json::Status read_value(json::Source& src, File& out) { return json::read_record(src, kFile, out); }

json::Result<std::vector<PersistedSession>> parse_file(std::string_view text) {
  auto file = json::from_text<File>(text);
  if (!file) return std::unexpected(file.error());
  return std::move(file->sessions);
}

// No sessions still give a full object with an empty "sessions" array, so the result reads back as
// an empty list and not as a damaged file.
std::string file_text(const std::vector<PersistedSession>& sessions) {
  std::string out;
  json::Writer w(out, json::Layout::Pretty);
  w.begin_object().key("sessions").begin_array();
  for (const auto& s : sessions) write(w, s);
  w.end_array().end_object();
  return out;
}

std::vector<PersistedSession> load_from(const std::filesystem::path& path) {
  {
    // A save killed between writing its temporary copy and renaming it
    // leaves the copy behind; nothing else ever removes it. The file itself
    // was never torn.
    std::lock_guard lock(save_mutex);
    // Needs the lock: a save under way has a temporary copy of its own, which this would delete
    // before its rename. The read below can do without, because a rename swaps the file whole and
    // a reader gets either the old or the new text.
    if (const auto removed = ombrel_config_common::paths::remove_leftover_temporaries(path); removed > 0) {
      logging::event(logging::Level::info, kLogTarget, "removed the leftover temporary copies of the saved open sessions",
                     {{"count", removed}});
    }
  }
  auto text = ombrel_config_common::read_file(path);
  if (!text) {
    // A missing file is the normal state before the first save, so it gives no warning.
    if (text.error() != std::errc::no_such_file_or_directory) not_read(path, text.error().message());
    return {};
  }
  if (!ombrel_config_common::is_utf8(*text)) {
    not_read(path, "stream did not contain valid UTF-8");
    return {};
  }
  auto sessions = parse_file(*text);
  if (!sessions) {
    not_read(path, sessions.error().to_string());
    return {};
  }
  return std::move(*sessions);
}

void save_to(const std::filesystem::path& path, const std::vector<PersistedSession>& sessions) {
  // Built before the lock is taken, so that a second saver waits for the write alone.
  const std::string text = file_text(sessions);
  std::lock_guard lock(save_mutex);
  (void)ombrel_config_common::paths::write_secure_atomic(path, text);
}

std::vector<PersistedSession> load() {
  auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) return {};
  return load_from(*root / kFileName);
}

void save(const std::vector<PersistedSession>& sessions) {
  auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) return;
  save_to(*root / kFileName, sessions);
}

}  // namespace ombrel_runner::restore
