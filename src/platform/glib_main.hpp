// The GLib main loop of the desktop: handing work to it from any thread and
// asking whether the caller is on it. The GTK shell runs this loop on its
// main thread; libnotify, GDBus signals and window calls belong there.
#pragma once

#include <chrono>
#include <functional>

namespace ombrel_platform::glib_main {

// True when the calling thread owns GLib's default main context (runs it).
bool is_main_thread();

// Runs `task` once on the default main context, soon or after `delay`.
void post(std::function<void()> task);
void post_after(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace ombrel_platform::glib_main
