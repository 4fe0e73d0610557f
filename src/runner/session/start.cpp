#include "runner/session/start.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/serialized.hpp"
#include "common/text.hpp"
#include "common/watched.hpp"
#include "platform/proc_start.hpp"
#include "runner/session/context.hpp"

namespace ombrel_runner::session {

namespace asio = boost::asio;

std::optional<std::uint64_t> process_start_us(std::uint32_t pid) {
  return ombrel_platform::process_start_us(static_cast<pid_t>(pid));
}

asio::awaitable<std::expected<SessionHandle, std::string>> spawn_session_under(
    SessionId id, SessionLaunch launch, Changes changes, Events events, StartOptions options,
    ombrel_config_common::async::BlockingPool& pool) {
  // What the handle keeps of the launch.
  std::optional<std::string> cwd;
  if (launch.cwd) cwd = ombrel_config_common::lossy_utf8(*launch.cwd);
  context::Launch ctx = context::launch_context(launch.args, launch.env);

  // The session's task, its doorbell and the ends of its pseudo-terminal's
  // channels run on a strand of their own, not on the caller's: a
  // connection that started a session must not wait behind its screen
  // copy, nor the session behind the connection's writes.
  auto executor = ombrel_config_common::async::own_strand(co_await asio::this_coro::executor);

  // The child, on the blocking pool.
  auto bell = std::make_shared<Doorbell>(executor);
  pty::PtyLaunch pty_launch{launch.program, launch.args, launch.env, launch.cwd, launch.size.cols, launch.size.rows};
  auto job = [&pty_launch, executor, bell] { return pty::spawn(pty_launch, executor, bell); };
  auto spawned = co_await pool.run(std::move(job));
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  pty::Pty pty = std::move(*spawned);

  // The queue and the cells.
  const bool carried = options.carries_alert();
  auto [handle, ends] = new_handle(id, bell, carried ? Activity::Waiting : Activity::Running);
  auto& cells = *handle.cells;
  if (carried) cells.restart.waiting_since = MonoClock::now();
  const bool starting = launch.own_history && !carried;
  cells.starting.store(starting);
  cells.alert_since.store(carried ? static_cast<std::uint64_t>(options.alert_since) : 0);
  cells.alert_quiet.store(carried && options.alert_quiet);

  // The handle.
  handle.cwd = std::move(cwd);
  handle.agent = launch.agent;
  handle.pid = pty.pid;
  if (pty.pid) handle.proc_start_us = process_start_us(*pty.pid);
  handle.launch = pty.launch;
  handle.context = std::move(ctx);
  handle.own_history = launch.own_history;
  handle.start_mark = launch.own_history;

  // The task.
  TaskInputs inputs{id,
                    launch.size,
                    launch.activity_from_output,
                    launch.pictures,
                    starting,
                    std::move(pty),
                    std::move(ends),
                    handle.cells,
                    std::move(changes),
                    std::move(events),
                    options};
  asio::co_spawn(executor, ombrel_config_common::logging::Watched("session pty", run_session(std::move(inputs))),
                 asio::detached);
  co_return handle;
}

}  // namespace ombrel_runner::session
