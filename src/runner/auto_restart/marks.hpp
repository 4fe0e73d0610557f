// The task that runs the older-plugin marks after each burst of settings
// changes (RunnerState::mark_older_plugin_sets does the run itself).
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/broadcast.hpp"
#include "runner/state/state.hpp"

namespace ombrel_runner::auto_restart {

// Waits for a settings change notice (a lag counts as one), takes the
// notices already waiting, makes one marks run, and waits again, until the
// channel closes.
boost::asio::awaitable<void> marks_task(state::RunnerState state,
                                        ombrel_config_common::async::BroadcastReceiver<std::uint64_t> changes);
void spawn_marks(const boost::asio::any_io_executor& executor, const state::RunnerState& state,
                 ombrel_config_common::async::BroadcastReceiver<std::uint64_t> changes);

}  // namespace ombrel_runner::auto_restart
