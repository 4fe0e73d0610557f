// The ways out of the app: the menu's quit (asks only while sessions run),
// the window's close request (always asks, never closes by itself), the one
// dialog at a time, and the exit that saves and ends the runner's sessions.
#include "ardu_desktop/quit.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ardu/wire_in_process.hpp"
#include "ardu_desktop/reap.hpp"
#include "common/paths.hpp"
#include "common/temp_env.hpp"
#include "temp_dir.hpp"

namespace ombrel_ardu_desktop::quit {
namespace {

namespace asio = boost::asio;
namespace ops = window_ops;
namespace session = ombrel_runner::session;
using Log = std::vector<std::string>;

// A window that is not maximized and has a fixed place and size, which is where the numbers in
// `kSave` come from.
class Window final : public ops::MainWindow {
 public:
  void show() override {}
  void unminimize() override {}
  void focus() override {}
  void maximize() override {}
  void set_size(std::uint32_t, std::uint32_t) override {}
  void set_position(std::int64_t, std::int64_t) override {}
  std::optional<bool> is_maximized() const override { return false; }
  std::optional<ops::Point> position() const override { return ops::Point{5, 6}; }
  std::optional<ops::Size> size() const override { return ops::Size{900, 700}; }
};

// The test's thread is the main thread; posted work waits for `drain`.
class FakeShell final : public Shell {
 public:
  // Queued rather than run, so a test can tell work that was only posted from work that was done
  // at once.
  void post(std::function<void()> task) override { posted.push_back(std::move(task)); }
  bool on_main_thread() const override { return std::this_thread::get_id() == main; }
  ops::MainWindow* main_window() override { return with_window ? &window : nullptr; }
  void save_geometry(const ops::Geometry& g) override {
    log.push_back("save " + std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.w) + "x" +
                  std::to_string(g.h));
  }
  void hide_main() override { log.push_back("hide"); }
  void minimize_main() override { log.push_back("minimize"); }
  bool tray_shown() override { return with_tray; }
  // Records whether the dialog flag was still set when the app exits. The expected logs hold the
  // plain `exit`, which proves the flag is released before the chosen action runs.
  void exit_app() override { log.push_back(DIALOG_SHOWN ? "exit (dialog flag set)" : "exit"); }
  // Returns without an answer, as a dialog that is still open would. The callback is kept until
  // the test calls `reply`.
  void show_dialog(const Dialog& d, std::function<void(Answer)> on_answer) override {
    log.push_back("dialog " + d.title + " | " + d.text + " | " + d.default_button + " " + d.other_button);
    answer = std::move(on_answer);
  }
  // Runs tasks in the order they were posted. Each is taken off the queue before it runs, so one
  // that posts more work has that work done in the same drain.
  void drain() {
    while (!posted.empty()) {
      auto task = std::move(posted.front());
      posted.pop_front();
      task();
    }
  }
  void reply(Answer a) {
    // Empties the slot before the callback runs, so an answer can be given only once and a dialog
    // opened from inside the callback can store its own.
    auto f = std::exchange(answer, nullptr);
    // Fails the test when no dialog is waiting for an answer.
    ASSERT_TRUE(f);
    f(a);
    drain();
  }

  // Taken at construction, so the shell has to be created on the thread that plays the main one.
  std::thread::id main = std::this_thread::get_id();
  bool with_window = true;
  bool with_tray = true;
  Window window;
  Log log;
  std::deque<std::function<void()>> posted;
  std::function<void(Answer)> answer;
};

// Makes one session per flag, true for one that has ended. `{false, true}` gives two entries in
// the map of which one is running, so the quit question must count 1.
std::shared_ptr<session::Sessions> sessions_with(std::vector<bool> ended) {
  auto s = session::new_sessions();
  for (bool e : ended) {
    session::SessionHandle h;
    h.session_id = ombrel_config_common::Uuid::v4();
    h.cells = std::make_shared<session::SessionCells>();
    h.cells->ended = e;
    s->map.emplace(h.session_id, std::move(h));
  }
  return s;
}

// Runs the coroutine to its end on a context of its own, then does the work it posted to the main
// thread. It returns while a dialog may still be open, since `confirm_quit` does not wait for the
// answer.
void run_confirm_quit(FakeShell& shell, std::shared_ptr<session::Sessions> sessions) {
  asio::io_context io;
  auto done = asio::co_spawn(io, confirm_quit(shell, std::move(sessions)), asio::use_future);
  io.run();
  // Rethrows whatever the coroutine threw, so a failure is not lost.
  done.get();
  shell.drain();
}

const std::string kSave = "save 5,6 900x700";
// The common start of the quit question. The cases append the count and the buttons, the default
// button first.
const std::string kQuitDialog = "dialog Quit Ombrel Vask? | ";

// Sessions that have ended do not count: with none running, the app saves and exits without a
// question. Otherwise the text names the number of running ones, with "1 session" in the singular.
// Cancelling or dismissing leaves only the dialog in the log, so nothing is saved on that path.
TEST(Quit, MenuQuitAsksOnlyWhileSessionsRun) {
  struct Case {
    const char* name;
    std::optional<std::vector<bool>> ended;  // none: no joined runner
    // None means no dialog is expected, so no reply is given.
    std::optional<Answer> answer;
    Log expected;
  };
  const Case cases[] = {
      {"no runner", std::nullopt, std::nullopt, {kSave, "exit"}},
      {"no session", std::vector<bool>{}, std::nullopt, {kSave, "exit"}},
      {"only ended ones", std::vector<bool>{true, true}, std::nullopt, {kSave, "exit"}},
      {"one running, Cancel",
       std::vector<bool>{false, true},
       Answer::default_button,
       {kQuitDialog + "1 session will stop. | _Cancel _Quit"}},
      {"three running, Quit",
       std::vector<bool>{false, false, false},
       Answer::other_button,
       {kQuitDialog + "3 sessions will stop. | _Cancel _Quit", kSave, "exit"}},
      {"two running, closed", std::vector<bool>{false, false}, Answer::dismissed,
       {kQuitDialog + "2 sessions will stop. | _Cancel _Quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    // A null pointer stands for the case without a joined runner, which must behave like having no
    // sessions.
    run_confirm_quit(shell, c.ended ? sessions_with(*c.ended) : nullptr);
    if (c.answer) shell.reply(*c.answer);
    EXPECT_EQ(shell.log, c.expected);
    // The flag is shared by all shells. If one case left it set, the next one would show no
    // dialog.
    EXPECT_FALSE(DIALOG_SHOWN);
  }
}

// The geometry is saved twice on the way out: once when the close is requested and again when the
// answer hides, minimizes or exits. Escape does nothing further, so the window stays open.
TEST(Quit, CloseRequestSavesAndAsksWhatever) {
  struct Case {
    const char* name;
    Answer answer;
    Log after;
    bool tray = true;
  };
  const std::string dialog =
      "dialog Close Ombrel Vask? | Quitting ends every running session (their agents are stopped). Minimize to the "
      "tray to keep them running in the background. | _Minimize to tray _Quit";
  const Case cases[] = {
      {"Minimize to tray", Answer::default_button, {kSave, "hide"}},
      // A window hidden into a tray that nobody shows could not be reached again.
      {"Minimize to tray, no tray host", Answer::default_button, {kSave, "minimize"}, false},
      {"Quit", Answer::other_button, {kSave, "exit"}},
      {"Escape", Answer::dismissed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    shell.with_tray = c.tray;
    confirm_close(shell);
    // Before any answer there is just the save and the question; the request alone neither hides
    // nor exits.
    EXPECT_EQ(shell.log, (Log{kSave, dialog}));
    shell.log.clear();
    shell.reply(c.answer);
    EXPECT_EQ(shell.log, c.after);
  }
  // Without a window nothing is saved, and the question still comes.
  FakeShell shell;
  shell.with_window = false;
  confirm_close(shell);
  EXPECT_EQ(shell.log, (Log{dialog}));
  shell.reply(Answer::other_button);
  EXPECT_EQ(shell.log, (Log{dialog, "exit"}));
}

TEST(Quit, OneDialogAtATime) {
  FakeShell shell;
  auto running = sessions_with({false});
  run_confirm_quit(shell, running);
  ASSERT_EQ(shell.log.size(), 1u);
  // While the quit question is shown: a close request only saves, a second
  // quit shows nothing.
  confirm_close(shell);
  run_confirm_quit(shell, running);
  EXPECT_EQ(shell.log, (Log{kQuitDialog + "1 session will stop. | _Cancel _Quit", kSave}));
  // After the answer the next request asks again; the flag is already free
  // when the chosen quit runs.
  shell.reply(Answer::default_button);
  confirm_close(shell);
  // The four entries are the quit question, the save from the refused close, then the save and the
  // question of the new close request.
  ASSERT_EQ(shell.log.size(), 4u);
  shell.reply(Answer::other_button);
  EXPECT_EQ(shell.log.back(), "exit");
}

TEST(Quit, QuitNowAndMinimizeFromAnotherThreadRunOnTheMainOne) {
  FakeShell shell;
  // The join ends the other thread before the log and the queue are read, so neither needs a lock.
  std::thread([&] {
    quit_now(shell);
    minimize_to_tray(shell);
  }).join();
  // Off the main thread both calls only post; touching the window must wait for the drain.
  EXPECT_TRUE(shell.log.empty());
  shell.drain();
  EXPECT_EQ(shell.log, (Log{kSave, "exit", kSave, "hide"}));
  shell.log.clear();
  shell.with_window = false;
  quit_now(shell);
  minimize_to_tray(shell);
  // On the main thread they run at once, without a drain. With no window, `quit_now` skips the
  // save and still exits, and `minimize_to_tray` does nothing.
  EXPECT_EQ(shell.log, (Log{"exit"}));
}

// Runs the exit against a real in-process runner. It checks that `exit_requested` changes nothing
// yet, and that `exit` dismisses first, then writes the sessions file and stops new starts.
TEST(Reap, ExitDismissesThenSavesAndClosesTheGate) {
  ombrel_test::TempDir home;
  // Must be set before the runner is wired, so that its files land in the temporary folder.
  ombrel_test::ScopedEnv root("OMBREL_HOME", home.path().string());
  ombrel_test::ScopedEnv shell("SHELL", "/bin/sh");
  static auto* io = new asio::io_context;  // kept: the runner's tasks outlive the test
  // Keeps `run` from returning while the context has nothing to do.
  static auto work = asio::make_work_guard(*io);
  // The test thread blocks on futures below, so other threads have to run the context. They are
  // detached because the context is never stopped.
  for (int i = 0; i < 2; ++i) std::thread([] { io->run(); }).detach();
  auto joined = asio::co_spawn(*io, ombrel_ardu_core::wire_in_process(io->get_executor(), {}), asio::use_future).get();
  ASSERT_TRUE(joined) << joined.error();
  const auto file = *ombrel_config_common::paths::ombrel_dir() / "open-sessions.json";

  Log log;
  // Notes whether the sessions file exists at the moment of the call. The first exit must log
  // plain `dismiss`, which shows that it came before the save.
  auto dismiss = [&] { log.push_back(std::filesystem::exists(file) ? "dismiss after the save" : "dismiss"); };
  reap::on_run_event(reap::RunEvent::exit_requested, dismiss, &joined->runner, io->get_executor());
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(joined->runner.stop_gate.stopping());

  reap::on_run_event(reap::RunEvent::exit, dismiss, &joined->runner, io->get_executor());
  EXPECT_EQ(log, (Log{"dismiss"}));
  // Read straight after the call returns, so the save has to be finished by then and not merely
  // started.
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"sessions\""), std::string::npos) << text.str();
  EXPECT_TRUE(joined->runner.stop_gate.stopping());
  // Once the gate is stopping, a new start is refused.
  EXPECT_FALSE(joined->runner.stop_gate.begin_start());

  // Without the joined parts the exit only dismisses.
  log.clear();
  reap::on_run_event(reap::RunEvent::exit, dismiss, nullptr, io->get_executor());
  // The file is still there from the exit above, which is why the text differs; no second save is
  // implied.
  EXPECT_EQ(log, (Log{"dismiss after the save"}));
  joined->close_link();
}

}  // namespace
}  // namespace ombrel_ardu_desktop::quit
