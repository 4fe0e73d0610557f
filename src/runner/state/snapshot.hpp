// The sessions snapshot: keeps open-sessions.json in step with the live
// sessions. After a change notice it waits 500 ms, takes whatever further
// notices are already waiting (a burst gives one pass), and writes the
// recordable live sessions followed by the records read at start that no
// live session has taken up again.
//
// A "claude" session or record whose conversation has no transcript is left
// out, but only when Claude Code's transcripts could all be listed; with a
// partial listing nothing is judged by it.
//
// The task never holds the sessions map and the restorable list at once, and
// neither while it writes. It ends only when the change channel closes: a
// receiver that fell behind has missed notices, which only means another
// pass is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runner/launch/persisted.hpp"
#include "runner/session/handle.hpp"
#include "runner/state/state.hpp"

namespace ombrel_runner::state {

inline constexpr std::chrono::milliseconds kSnapshotSettle{500};

// What open-sessions.json keeps of a live session, recorded at `now_ms`.
restore::PersistedSession persisted(const session::SessionHandle& handle, std::int64_t now_ms);

// Builds one snapshot's list (without writing it): the live sessions worth
// offering again, then the records of `restorable` whose conversation no
// live session runs. Prunes "claude" records without a transcript from
// `restorable` when the transcripts could all be listed.
boost::asio::awaitable<std::vector<restore::PersistedSession>> snapshot_list(const std::filesystem::path& claude_home,
                                                                             session::Sessions& sessions,
                                                                             RestorableList& restorable);

// The task "sessions snapshot" (unwrapped): waits for notices on `changes`
// and writes the file with restore::save after each burst. `settle` is the
// wait after the first notice of a burst.
boost::asio::awaitable<void> sessions_snapshot(std::filesystem::path claude_home, ChangeReceiver changes,
                                               std::shared_ptr<session::Sessions> sessions,
                                               std::shared_ptr<RestorableList> restorable,
                                               std::chrono::milliseconds settle = kSnapshotSettle);

// Starts "sessions snapshot" under the task wrapper on `ex`.
void spawn_snapshot(const boost::asio::any_io_executor& ex, const RunnerState& state, ChangeReceiver changes);

// The start hooks of the lifecycle: reading open-sessions.json, and the
// snapshot task and the settings watcher, both started on `ex`.
void add_lifecycle_hooks(StartHooks& hooks, boost::asio::any_io_executor ex);

}  // namespace ombrel_runner::state
