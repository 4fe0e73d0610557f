// Starting the new copy after an install. The install asks for it; the
// shell quits as at an ordinary quit and, once its event loop has ended,
// calls `relaunch_if_requested`, which replaces the process with the new
// program and the old arguments. The data lock's descriptor is
// close-on-exec, so the new copy never meets the old one's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel_client_core::update {

// The arguments the program was started with (after argv[0]).
void remember_arguments(std::vector<std::string> args);

void request_relaunch(std::filesystem::path program);
std::optional<std::filesystem::path> requested_relaunch();
// Drops a requested relaunch: the app is being stopped from outside.
void cancel_relaunch();

// Execs the requested program; returns only when none was requested or
// the exec failed (logged on standard error).
void relaunch_if_requested();

}  // namespace ombrel_client_core::update
