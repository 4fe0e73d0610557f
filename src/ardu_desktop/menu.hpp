// The shell's keyboard entry points beside the page's own shortcuts: the
// menu's items, reached by their accelerators on the main window (there is
// no visible menu bar: the page draws the window's top), and the key
// monitor's six arrow chords. Both end in the page's event "keymap:action"
// with an action id, except closing the window and quitting, which the
// shell does itself.
//
// Terminal programs keep Ctrl+W and Ctrl+Q, so the accelerators take the
// Ctrl+Shift forms; Close Window has no chord of its own (Alt+F4 is the
// window manager's and reaches the close question). Super stands for the
// Command key of the chords.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "ardu_desktop/quit.hpp"
#include "client_core/app_handle.hpp"
#include "client_core/menu.hpp"

namespace ombrel_ardu_desktop::menu {

inline constexpr std::string_view kActionEvent = "keymap:action";

// A custom menu item: its id (routed by client_core's menu::route), its
// title, and its accelerator in GTK's notation ("" for none).
struct Item {
  std::string_view id;
  std::string_view title;
  std::string_view accelerator;
};
inline constexpr std::array<Item, 3> kItems{{
    {"keymap:app.quit", "Quit Ombrel Vask", "<Control><Shift>q"},
    {"keymap:pane.close", "Close Tab", "<Control><Shift>w"},
    {"keymap:window.close", "Close Window", ""},
}};

// What the menu's routes do here: hide to the tray, the quit question, or
// the action for the page.
class ShellMenu final : public ombrel_client_core::menu::MenuHost {
 public:
  ShellMenu(quit::Shell& shell, ombrel_client_core::App app, boost::asio::any_io_executor runtime,
            std::function<std::shared_ptr<ombrel_runner::session::Sessions>()> sessions);
  void close_window() override;
  void quit() override;
  bool emit_to_main(std::string_view event, std::string_view payload_json) override;

 private:
  quit::Shell& shell_;
  ombrel_client_core::App app_;
  boost::asio::any_io_executor runtime_;
  std::function<std::shared_ptr<ombrel_runner::session::Sessions>()> sessions_;
};

// The key monitor.
enum class Arrow { left, right, up, down };
struct Mods {
  bool super = false;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
};

// The action of a chord; the modifier set must match exactly.
std::optional<std::string_view> chord_action(Arrow arrow, Mods mods);

struct KeyEvent {
  std::optional<Arrow> arrow;  // none: not an arrow key
  Mods mods;                   // only these four count; lock keys are not here
  bool main_exists = true;
  bool on_main_thread = true;
  bool for_main_window = true;
};

// True when the event is taken (a chord of the main window, on the main
// thread): its action is emitted to the page with `emit`, and the event is
// taken even when that fails. False: the event goes on unchanged.
bool key_monitor(const KeyEvent& event, const std::function<bool(std::string_view action)>& emit);

// The payload of "keymap:action": the action id as a JSON string.
std::string action_payload(std::string_view action);

}  // namespace ombrel_ardu_desktop::menu
