/*
 * Connects the main window's keyboard input to the menu code in two ways. add_menu_accelerators
 * gives menu items their GTK shortcuts, and install_key_monitor passes key presses, translated by
 * read_key, to menu::key_monitor, which decides whether to consume them.
 */
#include "platform_gtk/keys.hpp"

#include <gdk/gdkkeysyms.h>

#include <string>

#include "platform/glib_main.hpp"

namespace ombrel_platform::gtk {

namespace menu = ombrel_ardu_desktop::menu;

menu::KeyEvent read_key(const GdkEventKey& event) {
  menu::KeyEvent key;
  switch (event.keyval) {
    case GDK_KEY_Left: case GDK_KEY_KP_Left: key.arrow = menu::Arrow::left; break;
    case GDK_KEY_Right: case GDK_KEY_KP_Right: key.arrow = menu::Arrow::right; break;
    case GDK_KEY_Up: case GDK_KEY_KP_Up: key.arrow = menu::Arrow::up; break;
    case GDK_KEY_Down: case GDK_KEY_KP_Down: key.arrow = menu::Arrow::down; break;
    default: break;
  }
  const guint state = event.state;
  // Depending on the display system, the Super key is reported as Super, Mod4 or both, so either
  // bit counts.
  key.mods.super = (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
  key.mods.ctrl = (state & GDK_CONTROL_MASK) != 0;
  key.mods.alt = (state & GDK_MOD1_MASK) != 0;
  key.mods.shift = (state & GDK_SHIFT_MASK) != 0;
  return key;
}

namespace {

struct Accel {
  std::string id;
  // Shared by all the accelerators of one window, not owned here.
  std::function<void(std::string_view)>* on_item;
};

}  // namespace

void add_menu_accelerators(GtkWindow* window, std::function<void(std::string_view)> on_item) {
  GtkAccelGroup* group = gtk_accel_group_new();
  // Lives as long as the window (the group holds its closures).
  auto* handler = new std::function<void(std::string_view)>(std::move(on_item));
  for (const auto& item : menu::kItems) {
    if (item.accelerator.empty()) continue;
    guint key = 0;
    GdkModifierType mods{};
    // For example, "<Control>q" gives the key q with GDK_CONTROL_MASK; text that can't be parsed
    // gives key 0 and the item is skipped.
    gtk_accelerator_parse(std::string(item.accelerator).c_str(), &key, &mods);
    if (key == 0) continue;
    GClosure* closure = g_cclosure_new(
        G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
          auto* accel = static_cast<Accel*>(data);
          (*accel->on_item)(accel->id);
          // TRUE marks the key as handled.
          return TRUE;
        }),
        new Accel{std::string(item.id), handler}, [](gpointer data, GClosure*) { delete static_cast<Accel*>(data); });
    gtk_accel_group_connect(group, key, mods, GTK_ACCEL_VISIBLE, closure);
  }
  gtk_window_add_accel_group(window, group);
  // The window holds its own reference to the group by now.
  g_object_unref(group);
}

void install_key_monitor(GtkWindow* window, std::function<bool(std::string_view)> emit) {
  struct Monitor {
    GtkWindow* window;
    std::function<bool(std::string_view)> emit;
  };
  // Handlers connected this way run before the window's built-in key handling, so returning TRUE
  // keeps the key from the accelerators and the web view.
  g_signal_connect_data(
      window, "key-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* event, gpointer data) -> gboolean {
        auto* m = static_cast<Monitor*>(data);
        menu::KeyEvent key = read_key(*event);
        key.main_exists = m->window != nullptr;
        key.on_main_thread = glib_main::is_main_thread();
        // The event may carry a child's GDK window, so its toplevel is what gets compared with the
        // main window's.
        key.for_main_window = widget == GTK_WIDGET(m->window) && event->window != nullptr &&
                              gdk_window_get_toplevel(event->window) == gtk_widget_get_window(GTK_WIDGET(m->window));
        return menu::key_monitor(key, m->emit) ? TRUE : FALSE;
      }),
      new Monitor{window, std::move(emit)}, [](gpointer data, GClosure*) { delete static_cast<Monitor*>(data); },
      GConnectFlags{});
}

}  // namespace ombrel_platform::gtk
