// Ending the app when the system asks it to stop: SIGTERM (a logout, a
// service manager, `kill`) or SIGINT (Ctrl+C in the terminal that started
// it) ends the app the ordinary way, so the sessions are still saved and
// ended by the exit that follows. The window's geometry is not saved here:
// the window may be anywhere the user left it in between. Nor does it start
// a new copy: an update being installed is abandoned.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client_core/app_handle.hpp"

namespace ombrel_client_core {

// The line written to standard error for the signal's name.
std::string external_stop_line(std::string_view signal_name);

// Waits for the first of SIGTERM and SIGINT on the current executor, writes
// its line to standard error and asks `app` to exit. The handling stays
// installed until the process ends: a later signal (a second Ctrl+C while
// the sessions are being ended) is logged and ignored, since the default
// action would kill the process half-way through the reap, which is
// bounded on its own. Throws "install SIGTERM handler" or "install SIGINT
// handler" when the handling cannot be installed.
boost::asio::awaitable<void> exit_on_external_stop(App app);

}  // namespace ombrel_client_core
