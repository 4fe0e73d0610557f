/*
 * Turns settings-change broadcasts into bus wake-ups: follow starts follower as a detached
 * coroutine, which remembers the last set it saw and calls notify when the cell holds a different
 * one.
 */
#include "runner/consent/follow.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace ombrel_runner::consent {

namespace asio = boost::asio;
using Kind = ombrel_config_common::async::BroadcastResult<std::uint64_t>::Kind;

asio::awaitable<void> follower(std::shared_ptr<ConnectedCell> connected,
                               ombrel_config_common::async::BroadcastReceiver<std::uint64_t> changes, Notify notify) {
  auto last = connected->load();
  for (;;) {
    const auto got = co_await changes.receive();
    if (got.kind == Kind::closed) co_return;
    auto now = connected->load();
    // The pointer test spares a set comparison when nothing was republished; a new object with
    // equal contents is skipped as well.
    if (now == last || *now == *last) continue;
    last = std::move(now);
    if (notify) notify();
  }
}

void follow(const asio::any_io_executor& ex, std::shared_ptr<ConnectedCell> connected,
            ombrel_config_common::async::BroadcastReceiver<std::uint64_t> changes, Notify notify) {
  asio::co_spawn(ex, follower(std::move(connected), std::move(changes), std::move(notify)), asio::detached);
}

}  // namespace ombrel_runner::consent
