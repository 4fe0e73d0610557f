// The facts about one session that the automatic restart weighs before it
// restarts an idle Claude Code session by itself: what the session's handle
// shows now, what the auto-restart task remembers of it, and the two files
// outside the runner that must agree (Claude Code's record of the running
// instance and the updater plugin's note). Gathering them decides nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "runner/auto_restart/hold.hpp"
#include "runner/session/handle.hpp"

namespace ombrel_runner::auto_restart {

// Claude Code's record of one running instance, from `sessions/<pid>.json`
// in its home folder.
struct ClaudeRecord {
  std::string session_id;
  std::string proc_start;  // empty when the file has none
  bool idle = false;
  bool bridged = false;  // a remote-control bridge is attached
  friend bool operator==(const ClaudeRecord&, const ClaudeRecord&) = default;
};

// The updater plugin's note for one session.
struct Note {
  std::string session;  // the conversation it speaks for
  std::vector<std::string> why;
  std::chrono::nanoseconds age{};  // since the file was last written
  std::uint64_t n = 0;
  bool free = false;
  friend bool operator==(const Note&, const Note&) = default;
};

// Each file as read, or the one-byte reason why it could not be used.
using RecordRead = std::expected<ClaudeRecord, RecordTrouble>;
using NoteRead = std::expected<Note, NoteTrouble>;

// What the auto-restart task hands over for one session.
struct Watched {
  // The counter of the first good note the task read for the session.
  std::optional<std::uint64_t> first_note_n;
  // The task already restarted this conversation for the plugins on now,
  // or its restart failed before.
  bool tried = false;
};

// What the caller worked out itself.
struct CallerFacts {
  // The plugin "updater" is switched on in the runner's settings.
  bool updater_on = false;
  // `SessionHandle::restart_put_off` for the plugins switched on now.
  bool restart_put_off = false;
  // The Claude Code process-start token the handle recorded, given only
  // when it was recorded for the child's current process id.
  std::optional<std::string> proc_stamp;
};

// The facts, in the order the decision weighs them. A plain value: it owns
// its texts and lists.
struct RestartFacts {
  bool updater_on = false;
  std::uint8_t older_plugins = 0;
  bool ended = false;
  std::optional<std::string> conversation;
  bool tried = false;
  bool restart_put_off = false;
  std::optional<std::chrono::nanoseconds> waited;  // none while the session does not wait
  bool waiting = false;
  std::chrono::nanoseconds no_input{};
  std::optional<std::string> proc_stamp;
  RecordRead claude_record{std::unexpected(RecordTrouble::Unread)};
  NoteRead note{std::unexpected(NoteTrouble::Unread)};
  std::optional<std::uint64_t> first_note_n;
  friend bool operator==(const RestartFacts&, const RestartFacts&) = default;
};

// Fills the facts from the handle and the caller. Never fails; takes only
// the handle's cell locks, each for a short copy: the activity cell's read
// lock, and inside it the restart-state lock twice.
RestartFacts restart_inputs(const session::SessionHandle& handle, const CallerFacts& caller, const Watched& watched,
                            RecordRead claude_record, NoteRead note);

}  // namespace ombrel_runner::auto_restart
