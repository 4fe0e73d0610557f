// The one task of a live session: it takes the pseudo-terminal's output
// chunk by chunk, keeps the screen copy, the output ring and the views, and
// carries out the session's commands. It is the only writer of all of that.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runner/pty/spawn.hpp"
#include "runner/session/handle.hpp"
#include "runner/session/changes.hpp"

namespace ombrel_runner::session {

struct StartOptions {
  // Absent for a plain new session.
  std::optional<std::chrono::nanoseconds> starting_period;
  // The alert carried over from the session's previous run (0: none).
  std::int64_t alert_since = 0;
  bool alert_quiet = false;

  bool carries_alert() const { return starting_period.has_value() && alert_since > 0; }
};

// The starting period of a session that resumes a conversation.
inline constexpr auto kResumeWindow = std::chrono::seconds(60);

struct TaskInputs {
  SessionId id;
  Size start_size;
  bool activity_from_output = true;
  bool pictures = false;
  bool starting = false;
  pty::Pty pty;
  TaskEnds ends;
  std::shared_ptr<SessionCells> cells;
  Changes changes;
  Events events;
  StartOptions options;
};

boost::asio::awaitable<void> run_session(TaskInputs inputs);

}  // namespace ombrel_runner::session
