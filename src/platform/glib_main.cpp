/*
 * Runs closures on GLib's default main context: each is moved to the heap, called once by the
 * source callback and freed by the destroy notifier.
 */
#include "platform/glib_main.hpp"

#include <glib.h>

namespace ombrel_platform::glib_main {
namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool is_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void post(std::function<void()> task) {
  // A caller that already owns the default context runs the task right here, before post returns.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(task)),
                             destroy);
}

void post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  const auto ms = delay.count() < 0 ? 0u : static_cast<guint>(delay.count());
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_once, new std::function<void()>(std::move(task)), destroy);
}

}  // namespace ombrel_platform::glib_main
