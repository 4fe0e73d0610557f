// The key monitor's chords (exact modifier sets, taken only for the main
// window on the main thread, taken even when the page cannot be told) and
// what the menu's items do.
#include "ardu_desktop/menu.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace ombrel_ardu_desktop::menu {
namespace {

// Each row sends one key event through `key_monitor` and says which action, if any, must reach the
// emitter. Modifiers are compared as an exact set: super+ctrl with left gives `pane.resize.left`,
// adding shift turns it into `tab.move.left`, and adding alt gives nothing. With shift, up and
// down have no action, so they must stay with the page.
TEST(KeyMonitor, ChordTable) {
  const Mods sc{.super = true, .ctrl = true};
  const Mods scs{.super = true, .ctrl = true, .shift = true};
  const Mods sca{.super = true, .ctrl = true, .alt = true};
  struct Case {
    std::optional<Arrow> arrow;
    Mods mods;
    std::optional<std::string_view> action;
  };
  const Case cases[] = {
      {Arrow::left, sc, "pane.resize.left"},
      {Arrow::right, sc, "pane.resize.right"},
      {Arrow::up, sc, "pane.resize.up"},
      {Arrow::down, sc, "pane.resize.down"},
      {Arrow::left, scs, "tab.move.left"},
      {Arrow::right, scs, "tab.move.right"},
      {Arrow::up, scs, std::nullopt},
      {Arrow::down, scs, std::nullopt},
      {Arrow::left, sca, std::nullopt},
      {Arrow::left, Mods{.ctrl = true}, std::nullopt},
      {Arrow::left, Mods{.super = true}, std::nullopt},
      {Arrow::left, Mods{.ctrl = true, .shift = true}, std::nullopt},
      {std::nullopt, sc, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> emitted;
    // The fields not named here keep their defaults, which describe an event for an existing main
    // window on the main thread.
    KeyEvent e{.arrow = c.arrow, .mods = c.mods};
    const bool taken = key_monitor(e, [&](std::string_view a) {
      emitted.emplace_back(a);
      return true;
    });
    EXPECT_EQ(taken, c.action.has_value());
    // A taken chord is emitted exactly once and a refused one not at all.
    EXPECT_EQ(emitted.size(), c.action ? 1u : 0u);
    // Keeps `emitted[0]` from being read out of an empty vector when the count above was already
    // wrong.
    if (c.action && !emitted.empty()) {
      EXPECT_EQ(emitted[0], *c.action);
    }
  }
}

// The emitter here reports failure but counts its calls, so the result of `key_monitor` can be
// told apart from the result of the emit.
TEST(KeyMonitor, OnlyTheMainWindowOnTheMainThread) {
  const Mods sc{.super = true, .ctrl = true};
  int emits = 0;
  auto failing = [&](std::string_view) {
    ++emits;
    return false;
  };
  // Taken even when the page cannot be told.
  EXPECT_TRUE(key_monitor({.arrow = Arrow::left, .mods = sc}, failing));
  EXPECT_FALSE(key_monitor({.arrow = Arrow::left, .mods = sc, .main_exists = false}, failing));
  EXPECT_FALSE(key_monitor({.arrow = Arrow::left, .mods = sc, .on_main_thread = false}, failing));
  EXPECT_FALSE(key_monitor({.arrow = Arrow::left, .mods = sc, .for_main_window = false}, failing));
  // Only the first call may reach the emitter; the three refused events must return before it is
  // called.
  EXPECT_EQ(emits, 1);
  // The payload is the action name as a JSON string, quotes included.
  EXPECT_EQ(action_payload("pane.close"), "\"pane.close\"");
}

// Runs posted tasks in place, so nothing has to be drained and the log shows their effect as soon
// as `post` returns. Having no main window means there is no geometry to save.
class Shell final : public quit::Shell {
 public:
  void post(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return true; }
  window_ops::MainWindow* main_window() override { return nullptr; }
  void save_geometry(const window_ops::Geometry&) override {}
  void hide_main() override { log.push_back("hide"); }
  void minimize_main() override { log.push_back("minimize"); }
  bool tray_shown() override { return true; }
  void exit_app() override { log.push_back("exit"); }
  void show_dialog(const quit::Dialog&, std::function<void(quit::Answer)>) override { log.push_back("dialog"); }
  std::vector<std::string> log;
};

// Records an event as its name, a space and the payload. The run-on-main calls report failure, so
// work handed to them does not run.
class Page final : public ombrel_client_core::AppHandle {
 public:
  bool run_on_main(std::function<void()>) override { return false; }
  bool run_on_main_after(std::chrono::milliseconds, std::function<void()>) override { return false; }
  bool is_main_thread() const override { return true; }
  bool emit(std::string_view event, std::string_view payload) override {
    log->push_back(std::string(event) + " " + std::string(payload));
    return true;
  }
  ombrel_client_core::MainWindow* main_window() override { return nullptr; }
  // Not owned and not set by default; it must point to a live log before the first `emit`.
  std::vector<std::string>* log;
};

TEST(Menu, ItemsAndTheirRoutes) {
  // Terminal programs keep Ctrl+W and Ctrl+Q.
  for (const auto& item : kItems) {
    EXPECT_TRUE(item.accelerator.empty() || item.accelerator.starts_with("<Control><Shift>")) << item.id;
    EXPECT_FALSE(std::holds_alternative<ombrel_client_core::menu::None>(ombrel_client_core::menu::route(item.id)));
  }
  Shell shell;
  auto page = std::make_shared<Page>();
  // Page events and shell calls go into one log, so the final comparison also checks their order
  // relative to each other.
  page->log = &shell.log;
  boost::asio::io_context io;
  ShellMenu host(shell, page, io.get_executor(), [] { return nullptr; });
  // `keymap:pane.close` is forwarded to the page and `keymap:app.quit` ends in `exit`.
  // `keymap:window.close` and the unknown id must leave no line in the log.
  for (std::string_view id : {"keymap:pane.close", "keymap:window.close", "keymap:unknown", "keymap:app.quit"})
    ombrel_client_core::menu::handle_menu_event(id, host);
  io.run();  // the quit question's task: no runner, so it quits at once
  EXPECT_EQ(shell.log, (std::vector<std::string>{"keymap:action \"pane.close\"", "exit"}));
}

}  // namespace
}  // namespace ombrel_ardu_desktop::menu
