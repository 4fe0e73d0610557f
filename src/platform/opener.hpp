// Opening a file with the desktop's preferred application (xdg-open here).
//
// The opener runs as a child with its standard streams on /dev/null, no file
// descriptor of ours beyond them, and an environment without the runner's
// secrets (the enrolment key, the runner secret, a session's bus
// credential). The caller reaps it by its process id (never waitpid(-1)).
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "common/error.hpp"

namespace ombrel_platform {

// The program started for each open: /usr/bin/xdg-open unless a test put a
// recording script in its place.
std::string opener_program();
void set_opener_program(std::string program);

// Starts the opener with the path as its one argument; gives its process id.
std::expected<pid_t, ombrel_config_common::Error> start_opener(const std::string& path);

}  // namespace ombrel_platform
