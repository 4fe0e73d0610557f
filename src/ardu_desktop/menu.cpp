/*
 * Connects menu commands and arrow chords to what they trigger. Closing the window and quitting go
 * to the quit functions, while page actions go out as events through the client app. The key
 * monitor keeps no state: it looks up the chord, checks that the event belongs to the main window,
 * and only then emits.
 */
#include "ardu_desktop/menu.hpp"

#include "client_core/init_script.hpp"

namespace ombrel_ardu_desktop::menu {

ShellMenu::ShellMenu(quit::Shell& shell, ombrel_client_core::App app, boost::asio::any_io_executor runtime,
                     std::function<std::shared_ptr<ombrel_runner::session::Sessions>()> sessions)
    : shell_(shell), app_(std::move(app)), runtime_(std::move(runtime)), sessions_(std::move(sessions)) {}

void ShellMenu::close_window() { quit::minimize_to_tray(shell_); }

// The sessions are fetched anew at each quit, so a map that came into being after construction is
// seen; without a getter, null makes the quit skip its question.
void ShellMenu::quit() { quit::request_quit(shell_, runtime_, sessions_ ? sessions_() : nullptr); }

bool ShellMenu::emit_to_main(std::string_view event, std::string_view payload_json) {
  return app_ && app_->emit(event, payload_json);
}

std::optional<std::string_view> chord_action(Arrow arrow, Mods m) {
  if (!m.super || !m.ctrl || m.alt) return std::nullopt;
  if (!m.shift) {
    switch (arrow) {
      case Arrow::left: return "pane.resize.left";
      case Arrow::right: return "pane.resize.right";
      case Arrow::up: return "pane.resize.up";
      case Arrow::down: return "pane.resize.down";
    }
    return std::nullopt;
  }
  // With Shift only left and right have an action. Up and down yield none, so the key monitor lets
  // them pass on.
  if (arrow == Arrow::left) return "tab.move.left";
  if (arrow == Arrow::right) return "tab.move.right";
  return std::nullopt;
}

bool key_monitor(const KeyEvent& event, const std::function<bool(std::string_view)>& emit) {
  if (!event.arrow) return false;
  const auto action = chord_action(*event.arrow, event.mods);
  if (!action) return false;
  if (!event.main_exists) return false;
  if (!event.on_main_thread || !event.for_main_window) return false;
  if (emit) (void)emit(*action);
  return true;
}

std::string action_payload(std::string_view action) { return ombrel_client_core::json_string_literal(action); }

}  // namespace ombrel_ardu_desktop::menu
