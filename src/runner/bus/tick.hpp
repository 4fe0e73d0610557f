// The bus's one long-lived task: a pass at once after start, then one per
// period, and one 300 ms after the first of a burst of the agent monitor's
// change notices. Passes never overlap; a late tick is delayed, never made
// up in a burst. When the change channel closes the task logs one warning
// and goes on with passes by the timer alone, so that expiry, sweeps,
// lapsed questions and Codex deliveries never stop.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "runner/bus/asks.hpp"
#include "runner/session/changes.hpp"

namespace ombrel_runner::bus {

// The loop without what a pass does; `pass` never overlaps itself.
boost::asio::awaitable<void> tick_loop(session::ChangeReceiver changes, std::chrono::milliseconds period,
                                       std::chrono::milliseconds debounce,
                                       std::function<boost::asio::awaitable<void>()> pass);

}  // namespace ombrel_runner::bus
