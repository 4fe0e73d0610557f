// The settings watcher: every 3 s (the first look at once) it reads
// runner-settings.json and notices what changed outside the runner. A new
// version, or a file that reads again after it was corrupt, is reloaded and
// announced to every client (a settings notice of 0); a file that stops
// reading leaves the live settings as they are, refuses changes until it is
// mended, and is logged once per spell of corruption.
//
// Each look waits for the settings writer, so a change the runner is making
// itself (saved, not yet adopted) is never mistaken for one made outside.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runner/state/state.hpp"

namespace ombrel_runner::state {

inline constexpr std::chrono::milliseconds kSettingsWatchPeriod{3000};

enum class SettingsLook : std::uint8_t { Unchanged, Reloaded, BecameCorrupt, StillCorrupt };

// One look at the file, with its reload, notice and log event.
boost::asio::awaitable<SettingsLook> look_at_settings(const RunnerState& state);

// The task "runner settings reload" (unwrapped); runs until the process ends.
boost::asio::awaitable<void> settings_watcher(RunnerState state,
                                              std::chrono::milliseconds period = kSettingsWatchPeriod);

// Starts "runner settings reload" under the task wrapper on `ex`.
void spawn_settings_watcher(const boost::asio::any_io_executor& ex, const RunnerState& state);

}  // namespace ombrel_runner::state
