// Starting a session's program in a pseudo-terminal of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "runner/pty/launch_record.hpp"
#include "runner/pty/bridge.hpp"

namespace ombrel_runner::pty {

struct PtyLaunch {
  std::string program;
  std::vector<std::string> args;
  // The session's own environment entries, in order; they win over the rest.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  std::uint16_t cols = 80, rows = 24;
};

// What a spawn gives the session task.
struct Pty {
  LaunchRecord launch;
  std::optional<std::uint32_t> pid;
  ControlSender control;
  PtyOutput output;
  std::shared_ptr<ExitWatch> exit;
  std::shared_ptr<Doorbell> bell;
  // The child's signals, sent from the caller's thread: they never wait
  // behind input that the control thread is still writing. A child that was
  // reaped is never signalled.
  std::shared_ptr<Killer> signals;
};

// Starts the program. Blocks the calling thread for the flag probe (up to
// 10 s), the pseudo-terminal calls and the thread starts: call it from a
// blocking pool, never from an asynchronous worker. `bell` is rung on every
// output chunk and at the exit; when none is given one is made on
// `executor`. Failure texts: "openpty: {}", "spawn_command: {}",
// "clone_reader: {}", "take_writer: {}", "cannot start the {} thread: {}".
std::expected<Pty, std::string> spawn(const PtyLaunch& launch, boost::asio::any_io_executor executor,
                                      std::shared_ptr<Doorbell> bell = nullptr);

}  // namespace ombrel_runner::pty
