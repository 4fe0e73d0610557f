// The quit and close questions as GTK message dialogs: non-modal, on the
// main thread, answered through a response handler, so the event loop (and
// the page) keeps running while the user decides. Escape or the window's
// own close counts as no answer.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "ardu_desktop/quit.hpp"

namespace ombrel_platform::gtk {

// Shows `dialog` over `parent` (may be null) and calls `on_answer` once
// when it is answered or closed. On the main thread.
void show_question(GtkWindow* parent, const ombrel_ardu_desktop::quit::Dialog& dialog,
                   std::function<void(ombrel_ardu_desktop::quit::Answer)> on_answer);

// Takes away a question still on screen, without an answer (at exit: the
// process ends while the sessions are reaped, and the question is moot).
void close_questions();

}  // namespace ombrel_platform::gtk
