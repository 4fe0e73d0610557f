/*
 * Shows a question as a GTK dialog and turns its response into a quit::Answer. The callback
 * travels in a heap-held Pending that is freed with the signal handler, while current remembers
 * the dialog for close_questions. Both functions touch current without a lock, so they belong on
 * the main thread.
 */
#include "platform_gtk/dialog.hpp"

namespace ombrel_platform::gtk {

namespace quit = ombrel_ardu_desktop::quit;

namespace {

enum Response : gint { kDefault = 1, kOther = 2 };

struct Pending {
  std::function<void(quit::Answer)> on_answer;
};

GtkWidget* current = nullptr;

}  // namespace

void show_question(GtkWindow* parent, const quit::Dialog& dialog, std::function<void(quit::Answer)> on_answer) {
  // The "%s" keeps a percent sign in the title from being read as a format.
  GtkWidget* w = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                        GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", dialog.text.c_str());
  gtk_window_set_title(GTK_WINDOW(w), dialog.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(w), dialog.default_button.c_str(), kDefault);
  gtk_dialog_add_button(GTK_DIALOG(w), dialog.other_button.c_str(), kOther);
  gtk_dialog_set_default_response(GTK_DIALOG(w), kDefault);
  gtk_window_set_modal(GTK_WINDOW(w), FALSE);
  g_signal_connect_data(
      w, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        // Taken out and emptied first, so a repeated response finds nothing to call, and the
        // answer runs after the dialog is gone.
        auto on_answer = std::move(pending->on_answer);
        pending->on_answer = nullptr;
        if (current == GTK_WIDGET(d)) current = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (!on_answer) return;
        // Escape and the window's close button give GTK's negative response codes, which match
        // neither 1 nor 2 and so become dismissed.
        on_answer(response == kDefault ? quit::Answer::default_button
                  : response == kOther ? quit::Answer::other_button
                                       : quit::Answer::dismissed);
      }),
      new Pending{std::move(on_answer)}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags{});
  current = w;
  gtk_widget_show_all(w);
  // Return answers with the default button, whichever GTK would focus first.
  if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), kDefault)) gtk_widget_grab_focus(button);
  gtk_window_present(GTK_WINDOW(w));
}

void close_questions() {
  if (current == nullptr) return;
  GtkWidget* w = current;
  current = nullptr;
  // Destroying the widget emits no response, so on_answer is not called.
  gtk_widget_destroy(w);
}

}  // namespace ombrel_platform::gtk
