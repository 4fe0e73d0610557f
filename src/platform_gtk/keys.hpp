// The main window's keyboard entry points: the menu's accelerators and the
// key monitor, a key-press handler that runs before the window hands the
// key to its accelerators and to the web view.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "ardu_desktop/menu.hpp"

namespace ombrel_platform::gtk {

// The key monitor's reading of a GDK key event: the arrow (keypad arrows
// too) and the four modifiers that count (Super or Mod4 stands for
// Command); Caps Lock, Num Lock and the rest are left out.
ombrel_ardu_desktop::menu::KeyEvent read_key(const GdkEventKey& event);

// Puts the menu's accelerators on `window`; `on_item` gets the item's id.
void add_menu_accelerators(GtkWindow* window, std::function<void(std::string_view id)> on_item);

// Installs the key monitor on `window`; `emit` sends "keymap:action" with
// an action id to the window "main".
void install_key_monitor(GtkWindow* window, std::function<bool(std::string_view action)> emit);

}  // namespace ombrel_platform::gtk
