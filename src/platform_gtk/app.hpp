// The one-process desktop program: start-up on the main thread, then the
// GTK event loop until the process ends.
#pragma once

#include <string>
#include <vector>

#include "ardu_desktop/context.hpp"

namespace ombrel_platform::gtk {

// Runs the program with its command line (without the program path) and
// the shell context; returns the exit status when start-up ends the
// process early, otherwise never returns. A failed build of the application
// (no display, a failing set-up) throws: `run_start_up` reports it.
int run_app(const std::vector<std::string>& args, ombrel_ardu_desktop::ShellContext context);

}  // namespace ombrel_platform::gtk
