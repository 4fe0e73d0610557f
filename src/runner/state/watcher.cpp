/*
 * Polls the settings file from one endless coroutine, one look at a time. Each look takes the
 * writer permit, loads the file and compares it with the version and intact flag in the shared
 * runtime; those two values decide whether it reloads, reports corruption or does nothing.
 */
#include "runner/state/watcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/watched.hpp"
#include "runner/log.hpp"
#include "runner/launch/runner_settings.hpp"

namespace ombrel_runner::state {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "ombrel_runner::state";
}

asio::awaitable<SettingsLook> look_at_settings(const RunnerState& state) {
  auto& runtime = *state.settings;
  auto permit = co_await runtime.writer.acquire();
  const runner_settings::LoadedSettings loaded = runner_settings::load();
  if (loaded.intact) {
    // Any different version counts as a change, a lower one too: live 7 and file 5 reloads. The
    // intact flag is tested as well, so a file mended without a new version is still reloaded.
    if (loaded.sidecar.version == runtime.version.load() && runtime.intact.load()) co_return SettingsLook::Unchanged;
    state.reload_settings();
    // Given back once the reload is done, so that a waiting settings writer is not held up by the
    // notice and the log.
    permit.reset();
    runtime.changed.send(0);
    log::info(kTarget, "runner-settings.json changed out-of-band — reloaded + notified clients",
              {{"version", loaded.sidecar.version}});
    co_return SettingsLook::Reloaded;
  }
  // The exchange clears the flag and returns its old value in one step, so only the look that
  // finds it still set goes on to log.
  if (!runtime.intact.exchange(false)) co_return SettingsLook::StillCorrupt;
  ombrel_config_common::logging::event(log::Level::error, kTarget,
                                       "runner-settings.json became corrupt — keeping the live settings; mutations "
                                       "are refused until it is fixed or removed");
  co_return SettingsLook::BecameCorrupt;
}

asio::awaitable<void> settings_watcher(RunnerState state, std::chrono::milliseconds period) {
  using Clock = asio::steady_timer::clock_type;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  while (true) {
    timer.expires_at(next);
    // as_tuple hands back a wait error as a value, where an exception would end the loop.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await look_at_settings(state);
    // Ticks missed while the look took long are skipped, not made up.
    const auto now = Clock::now();
    // Due times stay on the original grid. With a period of 3000 ms, a look due at 0 that ends at
    // 7000 moves next through 3000 and 6000 to 9000. The period must be positive, or the inner
    // loop would not end.
    next += period;
    while (next <= now) next += period;
  }
}

void spawn_settings_watcher(const asio::any_io_executor& ex, const RunnerState& state) {
  // settings_watcher takes the state by value, so the detached coroutine keeps its own copy after
  // this reference is gone.
  asio::co_spawn(ex, ombrel_config_common::logging::Watched("runner settings reload", settings_watcher(state)),
                 asio::detached);
}

}  // namespace ombrel_runner::state
