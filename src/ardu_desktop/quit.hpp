// How the running app ends. There is one way out: the event loop is asked
// to end (status 0), and the exit that follows saves and ends the sessions
// (`reap`). Everything here leads there:
//   - the menu's quit asks first, but only while sessions run;
//   - the window's close button never closes the window: it asks whether to
//     quit or to keep the sessions running in the tray (where no tray can
//     show, the window goes to the task bar instead, so that it can always
//     be reached again);
//   - the tray's quit and the dialogs' "Quit" end at once;
//   - SIGTERM and SIGINT (client_core's exit_on_external_stop).
//
// The dialogs do not block: the shell shows them and calls back with the
// answer, so the event loop keeps running while the user decides. At most
// one of them is on screen; a request while one is shown is dropped.
//
// The window system stays behind `Shell`, which the GTK shell implements.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ardu_desktop/window_ops.hpp"
#include "runner/session/sessions.hpp"

namespace ombrel_ardu_desktop::quit {

// Set while the quit or the close dialog is on screen; shared by both.
inline std::atomic<bool> DIALOG_SHOWN{false};

// The texts, with the product name.
std::string quit_title();
std::string quit_text(std::size_t running);
std::string close_title();
inline constexpr std::string_view kCloseText =
    "Quitting ends every running session (their agents are stopped). Minimize to the tray to keep them running "
    "in the background.";

// A two-button message dialog. The buttons' labels carry mnemonics ("_Quit");
// the first button is the default (Return).
struct Dialog {
  std::string title;
  std::string text;
  std::string default_button;
  std::string other_button;
};
enum class Answer { default_button, other_button, dismissed };

Dialog quit_dialog(std::size_t running);
Dialog close_dialog();

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs `task` on the main thread (later, in order).
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // The rest only on the main thread.
  // The window "main", or null.
  virtual window_ops::MainWindow* main_window() = 0;
  virtual void save_geometry(const window_ops::Geometry& geometry) = 0;
  virtual void hide_main() = 0;
  // Minimizes the window "main" to the task bar.
  virtual void minimize_main() = 0;
  // Whether the tray item is shown by a tray host (a panel took it), so that
  // a window hidden into it can be shown again.
  virtual bool tray_shown() = 0;
  // Ends the event loop; the exit event follows.
  virtual void exit_app() = 0;
  // Shows the dialog without waiting; `on_answer` runs once, on the main
  // thread, when it is answered or closed.
  virtual void show_dialog(const Dialog& dialog, std::function<void(Answer)> on_answer) = 0;
};

// Saves the main window's geometry (when it exists), then ends the app.
// Asks nothing; from any thread.
void quit_now(Shell& shell);
// Saves the main window's geometry and hides it; the sessions keep running.
// Where no tray host shows the tray item, hiding would leave the user no way
// back to the window: it is minimized to the task bar instead. From any
// thread.
void minimize_to_tray(Shell& shell);

// The sessions whose process has not ended; none without a sessions map.
boost::asio::awaitable<std::size_t> running_sessions(std::shared_ptr<ombrel_runner::session::Sessions> sessions);

// The menu's quit: quits at once when no session runs (or there is no
// runner), else asks. `sessions` is the joined runner's map, or null.
boost::asio::awaitable<void> confirm_quit(Shell& shell, std::shared_ptr<ombrel_runner::session::Sessions> sessions);
// Starts `confirm_quit` on `runtime` and returns at once.
void request_quit(Shell& shell, boost::asio::any_io_executor runtime,
                  std::shared_ptr<ombrel_runner::session::Sessions> sessions);

// The main window's close request, on the main thread: saves the geometry
// and asks. The caller keeps the window open whatever the answer.
void confirm_close(Shell& shell);

}  // namespace ombrel_ardu_desktop::quit
