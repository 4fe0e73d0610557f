// The application menu's labels and what a click on a native menu item
// does. The window system stays behind `MenuHost`, which the GTK shell
// implements; `handle_menu_event` is its menu event handler's whole body.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

// X11's headers define `None` as a macro; keep it out of this header
// whatever was included before it.
#pragma push_macro("None")
#undef None

namespace ombrel_client_core::menu {

// "About {}", "Hide {}", "Quit {}" with the app's name.
std::array<std::string, 3> app_labels(std::string_view app_name);

struct None {
  bool operator==(const None&) const = default;
};
struct CloseWindow {
  bool operator==(const CloseWindow&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};
// Hand the named key-map action to the page.
struct Action {
  std::string name;
  bool operator==(const Action&) const = default;
};
using Route = std::variant<None, CloseWindow, Quit, Action>;

// By the whole id, exactly and case-sensitively:
//   "keymap:window.close" → CloseWindow, "keymap:app.quit" → Quit,
//   "keymap:pane.close" → Action "pane.close", anything else → None.
Route route(std::string_view id);

class MenuHost {
 public:
  virtual ~MenuHost() = default;
  virtual void close_window() = 0;
  virtual void quit() = 0;
  // Sends an event with a JSON payload to the window "main"; false when it
  // could not be sent.
  virtual bool emit_to_main(std::string_view event, std::string_view payload_json) = 0;
};

// Runs the route of a menu event: the shell's close or quit, or the event
// "keymap:action" with the action's name as a JSON string (a failure to
// send is ignored).
void handle_menu_event(std::string_view id, MenuHost& host);

}  // namespace ombrel_client_core::menu

#pragma pop_macro("None")
