/*
 * Builds the callable that carries out an automatic restart, giving the restart code a watch
 * through which it can ask again whether the runner stops and whether anything now holds the
 * session.
 */
#include "runner/auto_restart/restart_link.hpp"

#include "runner/runner_settings.hpp"
#include "runner/ws/restart.hpp"

namespace ombrel_runner::auto_restart {

RestartRoutine restart_routine(state::RunnerState state) {
  return [state = std::move(state)](session::SessionId id, const WatchedSession& watched)
             -> boost::asio::awaitable<std::expected<session::SessionId, ws::conn::NotRestarted>> {
    ws::conn::AutoRestartWatch watch;
    // Both callbacks refer to the caller's watched session, which must therefore live until the
    // awaited restart has finished.
    watch.runner_stops = [&watched] { return watched.runner_stops(); };
    watch.verdict = [&watched](const session::SessionHandle& handle) { return verdict_of(watched, handle); };
    const config::Grants grants = state.settings ? state.settings->local_grants : config::Grants{};
    co_return co_await ws::conn::restart_session(state, grants, id, &watch);
  };
}

}  // namespace ombrel_runner::auto_restart
