/*
 * Wraps restart_session in a callable that holds its own copy of the runner state and passes the
 * watched session's checks along.
 */
#include "runner/ws/requests/restart_link.hpp"

#include "runner/launch/runner_settings.hpp"
#include "runner/ws/requests/restart.hpp"

namespace ombrel_runner::ws::conn {

auto_restart::RestartRoutine restart_routine(state::RunnerState state) {
  return [state = std::move(state)](session::SessionId id, const auto_restart::WatchedSession& watched)
             -> boost::asio::awaitable<std::expected<session::SessionId, auto_restart::NotRestarted>> {
    // The checks refer to `watched`, and the coroutine reads `state` from the closure, so both
    // must outlive the awaited restart.
    AutoRestartWatch watch;
    watch.runner_stops = [&watched] { return watched.runner_stops(); };
    watch.verdict = [&watched](const session::SessionHandle& handle) { return auto_restart::verdict_of(watched, handle); };
    const config::Grants grants = state.settings ? state.settings->local_grants : config::Grants{};
    co_return co_await restart_session(state, grants, id, &watch);
  };
}

}  // namespace ombrel_runner::ws::conn
