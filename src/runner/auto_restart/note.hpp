// The two files outside the runner that must agree before an idle Claude
// Code session is restarted by itself: the note its updater plugin keeps
// (`updater/<session id>.json` in the state root, named to the session by
// OMBREL_UPDATER_NOTE) and the record Claude Code keeps for each running
// instance (`sessions/<pid>.json` in its home). The runner never writes
// either; it prepares the note's folder, removes stale notes, and reads.
//
// Every failure is a value (NoteTrouble, RecordTrouble); nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner/auto_restart/facts.hpp"

namespace ombrel_runner::auto_restart {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

namespace note {

// The most bytes a note may have.
inline constexpr std::size_t kMaxBytes = 4096;

// Before a session that gets the updater plugin starts: makes the note's
// folder (mode 0700) and removes a note left at the path. The path as text,
// or none when any step fails or the path is not UTF-8.
std::optional<std::string> made_ready(const std::filesystem::path& path);

// Reads a note. The file must be a regular file with one link, reached
// without following a link, of at most 4096 bytes, not modified after `now`.
NoteRead read(const std::filesystem::path& path, WallTime now);

// Removes, from `dir`, notes `<stem>.json` whose stem is not one of `keep`
// and that have not been written for more than `max_age`. Errors are
// ignored entry by entry.
void sweep(const std::filesystem::path& dir, const std::vector<std::string>& keep, WallTime now,
           std::chrono::nanoseconds max_age);

}  // namespace note

// Claude Code's record of the instance with this process id.
RecordRead record_of(const std::filesystem::path& claude_home, std::uint32_t pid);

// The read job (blocking): the record, then the note against `wall` read at
// that moment. A note that looks written after that reading was most likely
// written in between, by the plugin: it is read once more against a fresh
// reading, and only a note still ahead of the clock is `Future`.
std::pair<RecordRead, NoteRead> read_both(const std::filesystem::path& claude_home,
                                          const std::filesystem::path& note_path, std::uint32_t pid,
                                          const std::function<WallTime()>& wall);

}  // namespace ombrel_runner::auto_restart
