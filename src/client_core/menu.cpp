/*
 * Maps a menu item's id to a route value and then carries that route out on the host. An id that
 * matches nothing ends without a call on the host.
 */
#include "client_core/menu.hpp"

#include "client_core/init_script.hpp"

namespace ombrel_client_core::menu {

std::array<std::string, 3> app_labels(std::string_view app_name) {
  const std::string name(app_name);
  return {"About " + name, "Hide " + name, "Quit " + name};
}

Route route(std::string_view id) {
  if (id == "keymap:window.close") return CloseWindow{};
  if (id == "keymap:app.quit") return Quit{};
  // Closing a pane is left to the page, which gets the action's name without the "keymap:" prefix.
  if (id == "keymap:pane.close") return Action{"pane.close"};
  return None{};
}

void handle_menu_event(std::string_view id, MenuHost& host) {
  const Route r = route(id);
  if (std::holds_alternative<CloseWindow>(r)) {
    host.close_window();
  } else if (std::holds_alternative<Quit>(r)) {
    host.quit();
  } else if (const auto* action = std::get_if<Action>(&r)) {
    (void)host.emit_to_main("keymap:action", json_string_literal(action->name));
  }
}

}  // namespace ombrel_client_core::menu
