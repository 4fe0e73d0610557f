// The main window's key monitor and accelerators fed GDK key events as the
// X server delivers them: chords taken (lock keys held or not), other
// chords and other windows passed, the menu's Ctrl+Shift forms routed.
#include "platform_gtk/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gtk_support.hpp"

namespace {

namespace gtkp = ombrel_platform::gtk;

struct Windows {
  GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  Windows() {
    gtk_widget_show(main);
    gtk_widget_show(other);
    // Key events are handled by the main loop's owner.
    g_main_context_acquire(nullptr);
  }
  ~Windows() {
    g_main_context_release(nullptr);
    gtk_widget_destroy(main);
    gtk_widget_destroy(other);
  }
};

// Sends one key press to `widget` as if it were for `target`; true when
// something took it.
bool press(GtkWidget* widget, GtkWidget* target, guint keyval, guint state) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(target)));
  event->key.keyval = keyval;
  event->key.state = state;
  event->key.time = GDK_CURRENT_TIME;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n) &&
      n > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
  }
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  const bool taken = gtk_widget_event(widget, event) != FALSE;
  gdk_event_free(event);
  return taken;
}

TEST(Keys, MonitorTakesItsChordsOnlyForTheMainWindow) {
  if (auto why = gtk_test::display(); !why.empty()) GTEST_SKIP() << why;
  Windows w;
  std::vector<std::string> emitted;
  gtkp::install_key_monitor(GTK_WINDOW(w.main), [&](std::string_view a) {
    emitted.emplace_back(a);
    return false;  // taken all the same
  });
  // A handler after the monitor: reached only by what the monitor passed.
  bool reached = false;
  g_signal_connect(w.main, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey*, gpointer data) -> gboolean {
                     *static_cast<bool*>(data) = true;
                     return FALSE;
                   }),
                   &reached);
  const guint sc = GDK_MOD4_MASK | GDK_CONTROL_MASK;
  struct Case {
    guint keyval;
    guint state;
    GtkWidget* target;
    const char* action;  // null: passed on
  };
  const Case cases[] = {
      {GDK_KEY_Left, sc, w.main, "pane.resize.left"},
      {GDK_KEY_Left, sc | GDK_LOCK_MASK | GDK_MOD2_MASK, w.main, "pane.resize.left"},  // Caps and Num Lock
      {GDK_KEY_Down, GDK_SUPER_MASK | GDK_CONTROL_MASK, w.main, "pane.resize.down"},
      {GDK_KEY_Right, sc | GDK_SHIFT_MASK, w.main, "tab.move.right"},
      {GDK_KEY_Up, sc | GDK_SHIFT_MASK, w.main, nullptr},
      {GDK_KEY_Left, sc | GDK_MOD1_MASK, w.main, nullptr},
      {GDK_KEY_Left, GDK_CONTROL_MASK, w.main, nullptr},
      {GDK_KEY_Left, sc, w.other, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(gdk_keyval_name(c.keyval));
    emitted.clear();
    reached = false;
    press(w.main, c.target, c.keyval, c.state);
    EXPECT_EQ(reached, c.action == nullptr);
    EXPECT_EQ(emitted, c.action ? std::vector<std::string>{c.action} : std::vector<std::string>{});
  }
}

TEST(Keys, MenuAcceleratorsUseTheShiftForms) {
  if (auto why = gtk_test::display(); !why.empty()) GTEST_SKIP() << why;
  Windows w;
  std::vector<std::string> ids;
  gtkp::add_menu_accelerators(GTK_WINDOW(w.main), [&](std::string_view id) { ids.emplace_back(id); });
  const guint cs = GDK_CONTROL_MASK | GDK_SHIFT_MASK;
  press(w.main, w.main, GDK_KEY_W, cs);
  press(w.main, w.main, GDK_KEY_Q, cs);
  press(w.main, w.main, GDK_KEY_w, GDK_CONTROL_MASK);  // the terminal's
  press(w.main, w.main, GDK_KEY_q, GDK_CONTROL_MASK);
  EXPECT_EQ(ids, (std::vector<std::string>{"keymap:pane.close", "keymap:app.quit"}));
}

}  // namespace
