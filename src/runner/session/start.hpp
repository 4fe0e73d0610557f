// Turning a resolved launch into a running session: the child in its
// pseudo-terminal, the handle with its cells, and the session task.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/blocking_pool.hpp"
#include "runner/session/handle.hpp"
#include "runner/session/task.hpp"
#include "runner/session/changes.hpp"

namespace ombrel_runner::session {

struct SessionLaunch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  std::optional<std::string> agent;
  Size size{80, 24};
  bool activity_from_output = true;
  bool pictures = false;
  bool own_history = false;
};

// Starts the session; the spawn runs on `pool` (it may block on the flag
// probe), the task on a strand of its own on the caller's context. The
// failure is the pseudo-terminal spawn's text.
boost::asio::awaitable<std::expected<SessionHandle, std::string>> spawn_session_under(
    SessionId id, SessionLaunch launch, Changes changes, Events events, StartOptions options,
    ombrel_config_common::async::BlockingPool& pool);

// The child's start time from the process table, in microseconds since the
// epoch; none when it cannot be read.
std::optional<std::uint64_t> process_start_us(std::uint32_t pid);

}  // namespace ombrel_runner::session
