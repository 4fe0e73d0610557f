#include "runner/state/quit.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/serialized.hpp"
#include "runner/launch/open_sessions.hpp"
#include "runner/state/snapshot.hpp"

namespace ombrel_runner::state {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> save_gate_and_end(RunnerState state) {
  // The open sessions, as the snapshot would write them now.
  auto open = co_await snapshot_list(state.claude_home, *state.sessions, *state.restorable);
  restore::save(open);
  // From here on no start can add a session that this quit would miss:
  // a start that completes later finds the gate set and ends its own.
  std::vector<session::SessionHandle> handles;
  {
    auto lock = co_await state.sessions->mutex.lock();
    state.stop_gate.stop();
    handles.reserve(state.sessions->map.size());
    for (const auto& [id, h] : state.sessions->map) handles.push_back(h);
  }
  // End them, beside the wait for starts under way.
  auto ending = state.end_sessions(std::move(handles));
  auto starts = state.wait_for_starts();
  co_await ombrel_config_common::async::serialized(std::move(ending) && std::move(starts));
}

}  // namespace

asio::awaitable<void> quit_runner(RunnerState state) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kQuitLimit);
  auto quitting = save_gate_and_end(std::move(state));
  auto given_up = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await ombrel_config_common::async::serialized(std::move(quitting) || std::move(given_up));
}

}  // namespace ombrel_runner::state
