// The restart routine of the client connection, as the auto-restart task
// calls it: the watched session's stop check and verdict go along, so that
// the routine asks once more just before it ends the old program.
#pragma once

#include "runner/auto_restart/task.hpp"

namespace ombrel_runner::ws::conn {

// Restarts with the local grant set, as the runner's own request.
auto_restart::RestartRoutine restart_routine(state::RunnerState state);

}  // namespace ombrel_runner::ws::conn
