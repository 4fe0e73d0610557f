// The update check: asks the feed of the chosen channel for a newer
// release, records the answer in `update-latest.json` and shows it as the
// update status. It runs once at start, on `update_check_now` and after a
// change of channel; never on a timer.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "client_core/update/state.hpp"

namespace ombrel_client_core::update {

// Runs the check on the calling thread (it waits for the network).
void check(const App& app, Updates* u);

// Runs it on the updater's own threads and waits for its end.
boost::asio::awaitable<void> check_async(App app, std::shared_ptr<Updates> u);

// `update_check_now`: checks when this process owns updates.
boost::asio::awaitable<void> update_check_now(App app, std::shared_ptr<Updates> u);

// Runs blocking update work off the runtime's threads.
template <class F>
boost::asio::awaitable<void> on_update_thread(F job);

}  // namespace ombrel_client_core::update

#include "common/async/blocking_pool.hpp"

namespace ombrel_client_core::update {

ombrel_config_common::async::BlockingPool& update_pool();

template <class F>
boost::asio::awaitable<void> on_update_thread(F job) {
  // Built before the co_await: a temporary inside it may be destroyed twice (g++ 12).
  auto running = update_pool().run(std::move(job));
  co_await std::move(running);
}

}  // namespace ombrel_client_core::update
