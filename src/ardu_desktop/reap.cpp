#include "ardu_desktop/reap.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "runner/state/quit.hpp"

namespace ombrel_ardu_desktop::reap {

namespace asio = boost::asio;

asio::awaitable<void> reap_at_quit(ombrel_runner::state::RunnerState state) {
  co_await ombrel_runner::state::quit_runner(std::move(state));
}

void on_run_event(RunEvent event, const std::function<void()>& dismiss,
                  const ombrel_runner::state::RunnerState* runner, asio::any_io_executor runtime) {
  if (event != RunEvent::exit) return;
  if (dismiss) dismiss();
  if (runner == nullptr) return;
  // The runner's quit awaits operations side by side: one strand keeps
  // their completions apart.
  auto done = asio::co_spawn(asio::make_strand(runtime), reap_at_quit(*runner), asio::use_future);
  try {
    done.get();
  } catch (...) {
    // The process ends next either way; what the reap did stays done.
  }
}

}  // namespace ombrel_ardu_desktop::reap
