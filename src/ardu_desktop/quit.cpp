/*
 * Carries out quitting, hiding and the questions before them, moving work to the main thread where
 * the window may be touched. A menu quit starts on the runtime, counts the live sessions there,
 * and returns to the main thread only to ask or to leave. Both dialogs pass through one gate, and
 * their answers end in the same two actions that run without a question. Callbacks, posted tasks
 * and the coroutine hold the shell by reference, so it must outlive them.
 */
#include "ardu_desktop/quit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ardu_desktop/context.hpp"

namespace ombrel_ardu_desktop::quit {

namespace asio = boost::asio;

namespace {

void on_main(Shell& shell, std::function<void()> task) {
  // On the main thread the task runs before this returns; from elsewhere it is only queued, so
  // callers cannot count on it being done.
  if (shell.on_main_thread()) {
    task();
  } else {
    shell.post(std::move(task));
  }
}

void save_main(Shell& shell, window_ops::MainWindow& window) {
  window_ops::save_geometry(window, [&shell](const window_ops::Geometry& g) { shell.save_geometry(g); });
}

// Claims the one dialog place, shows the dialog, and frees the place before
// the answer's action runs, so a quit that it starts is never blocked.
void ask(Shell& shell, const Dialog& dialog, std::function<void(Answer)> act) {
  bool expected = false;
  // The exchange tests and claims in one step, so two requests cannot both show a dialog. The
  // loser returns without its `act` ever being called.
  if (!DIALOG_SHOWN.compare_exchange_strong(expected, true)) return;
  shell.show_dialog(dialog, [act = std::move(act)](Answer answer) {
    DIALOG_SHOWN.store(false);
    act(answer);
  });
}

}  // namespace

std::string quit_title() { return "Quit " + std::string(kProductName) + "?"; }

std::string quit_text(std::size_t running) {
  if (running == 1) return "1 session will stop.";
  return std::to_string(running) + " sessions will stop.";
}

std::string close_title() { return "Close " + std::string(kProductName) + "?"; }

Dialog quit_dialog(std::size_t running) { return {quit_title(), quit_text(running), "_Cancel", "_Quit"}; }

Dialog close_dialog() { return {close_title(), std::string(kCloseText), "_Minimize to tray", "_Quit"}; }

void quit_now(Shell& shell) {
  on_main(shell, [&shell] {
    // Saving comes before the exit request, while the window can still be asked for its geometry.
    if (auto* window = shell.main_window()) save_main(shell, *window);
    shell.exit_app();
  });
}

void minimize_to_tray(Shell& shell) {
  on_main(shell, [&shell] {
    auto* window = shell.main_window();
    if (window == nullptr) return;
    save_main(shell, *window);
    if (shell.tray_shown()) {
      shell.hide_main();
    } else {
      shell.minimize_main();
    }
  });
}

asio::awaitable<std::size_t> running_sessions(std::shared_ptr<ombrel_runner::session::Sessions> sessions) {
  if (!sessions) co_return 0;
  std::size_t running = 0;
  // The lock is held until the count is returned, so the map cannot change under the loop for
  // others who take the same mutex. The count is a snapshot: sessions may end while the dialog is
  // open.
  auto lock = co_await sessions->mutex.lock();
  for (const auto& [id, handle] : sessions->map) {
    if (handle.cells && !handle.cells->ended.load()) ++running;
  }
  co_return running;
}

asio::awaitable<void> confirm_quit(Shell& shell, std::shared_ptr<ombrel_runner::session::Sessions> sessions) {
  if (!sessions) {
    quit_now(shell);
    co_return;
  }
  const std::size_t running = co_await running_sessions(sessions);
  if (running == 0) {
    quit_now(shell);
    co_return;
  }
  Dialog dialog = quit_dialog(running);
  // This coroutine runs on the runtime's executor, but the dialog may only be shown on the main
  // thread.
  on_main(shell, [&shell, dialog = std::move(dialog)] {
    ask(shell, dialog, [&shell](Answer answer) {
      // Cancel and a dismissed dialog both leave the app as it is.
      if (answer == Answer::other_button) quit_now(shell);
    });
  });
}

void request_quit(Shell& shell, asio::any_io_executor runtime,
                  std::shared_ptr<ombrel_runner::session::Sessions> sessions) {
  asio::co_spawn(runtime, confirm_quit(shell, std::move(sessions)), asio::detached);
}

void confirm_close(Shell& shell) {
  if (auto* window = shell.main_window()) save_main(shell, *window);
  ask(shell, close_dialog(), [&shell](Answer answer) {
    if (answer == Answer::other_button) {
      quit_now(shell);
    } else if (answer == Answer::default_button) {
      // A dismissed dialog matches neither branch, so the window stays and nothing stops.
      minimize_to_tray(shell);
    }
  });
}

}  // namespace ombrel_ardu_desktop::quit
