// The consent follower: a task that wakes the bus whenever the set of
// connected agent kinds changes. It hears every settings change (and a
// report of changes it fell behind on), compares the published connected
// set with the last one it saw, and sends one notice per real change; a
// settings change that leaves the set as it was sends nothing.
//
// The bus engine's notice channel is reached through `Notify`, a plain
// function, so that this module does not depend on the engine: whoever
// starts the bus hands in its sender.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/broadcast.hpp"
#include "runner/swap_cell.hpp"

namespace ombrel_runner::consent {

using ConnectedCell = SwapCell<std::set<std::string>>;
using Notify = std::function<void()>;

// The follower's body: runs until the change channel closes.
boost::asio::awaitable<void> follower(std::shared_ptr<ConnectedCell> connected,
                                      ombrel_config_common::async::BroadcastReceiver<std::uint64_t> changes,
                                      Notify notify);

// Starts the follower on `ex` and returns at once.
void follow(const boost::asio::any_io_executor& ex, std::shared_ptr<ConnectedCell> connected,
            ombrel_config_common::async::BroadcastReceiver<std::uint64_t> changes, Notify notify);

}  // namespace ombrel_runner::consent
