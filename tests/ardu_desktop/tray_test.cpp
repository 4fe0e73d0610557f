// The tray's tick: counts, the blink, the picture handed over only when it
// changes, the notification taken away when the window comes to the front;
// and the task that runs it every 500 ms.
#include "ardu_desktop/tray.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace ombrel_ardu_desktop::tray {
namespace {

namespace asio = boost::asio;
namespace session = ombrel_runner::session;

// The flags are alert, quiet and muted, in that order.
constexpr Note kLoud{true, false, false};
constexpr Note kQuiet{true, true, false};
constexpr Note kMutedLoud{true, false, true};
constexpr Note kCalm{false, false, false};

TEST(Tray, TickTable) {
  // One tick: the notes and focus going in, then the answer expected. An empty new_picture means
  // the picture is unchanged and is not handed over again.
  struct Step {
    std::vector<Note> notes;
    std::optional<bool> focused;
    int state;
    std::optional<int> new_picture;
    const char* title;
    bool dismiss;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const char* k0 = "Ombrel Vask \u2014 0 session(s)";
  const char* k2 = "Ombrel Vask \u2014 2 session(s)";
  const char* k2n1 = "Ombrel Vask \u2014 2 session(s), 1 needs you";
  // In the blinking case the state runs 2, 1, 2 and falls to 0 once the window is in front. That
  // tick alone asks for a dismissal; the next focused one does not, and losing focus starts again
  // at 2. A focus that is not known (nullopt) blinks on as if the window were behind.
  const Case cases[] = {
      {"no session", {{{}, false, 0, 0, k0, false}, {{}, false, 0, std::nullopt, k0, false}}},
      {"loud alert blinks 2, 1, 2 until the window is in front",
       {{{kLoud, kCalm}, false, 2, 2, k2n1, false},
        {{kLoud, kCalm}, false, 1, 1, k2n1, false},
        {{kLoud, kCalm}, std::nullopt, 2, 2, k2n1, false},
        {{kLoud, kCalm}, true, 0, 0, k2n1, true},
        {{kLoud, kCalm}, true, 0, std::nullopt, k2n1, false},
        {{kLoud, kCalm}, false, 2, 2, k2n1, false}}},
      {"only quiet alerts stay steady",
       {{{kQuiet, kCalm}, false, 1, 1, k2n1, false}, {{kQuiet, kCalm}, false, 1, std::nullopt, k2n1, false}}},
      {"muted alerts neither count nor blink", {{{kMutedLoud, kCalm}, false, 0, 0, k2, false}}},
      {"a window in front at the first tick dismisses once",
       {{{kLoud}, true, 0, 0, "Ombrel Vask \u2014 1 session(s), 1 needs you", true},
        {{kLoud}, true, 0, std::nullopt, "Ombrel Vask \u2014 1 session(s), 1 needs you", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Carried through all steps of a case and fresh for the next one, so the order of steps
    // matters: the same notes give 2 or 1 depending on the tick before.
    BlinkState state;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      Tick t = tray_tick(s.notes, s.focused, true, state);
      EXPECT_EQ(t.state, s.state);
      EXPECT_EQ(t.new_picture, s.new_picture);
      EXPECT_EQ(t.title, s.title);
      EXPECT_EQ(t.dismiss, s.dismiss);
    }
  }
  // Without a tray item nothing counts as shown: the first tick with one
  // hands the picture over.
  BlinkState state;
  // The third argument says whether a tray item exists. Had this tick recorded picture 0 as shown,
  // the next would return nothing.
  EXPECT_EQ(tray_tick({}, false, false, state).new_picture, std::nullopt);
  EXPECT_EQ(tray_tick({}, false, true, state).new_picture, 0);
}

// Plays both the tray item and its host, and logs into one list, so the order of pictures, titles
// and dismissals can be compared as a whole.
class FakeTray final : public TrayItem, public Host {
 public:
  void set_picture(int s) override { calls.push_back("picture " + std::to_string(s)); }
  void set_title(std::string_view text) override {
    calls.push_back("title " + std::string(text));
    // Ends io.run() after a set number of titles, since the blinking task does not finish by
    // itself. With stop_after at 0 it never fires, as titles is already 1 at the first comparison.
    if (++titles == stop_after) io->stop();
  }
  // Runs the task on the spot, so its calls are in the list before post returns.
  void post(std::function<void()> task) override { task(); }
  std::optional<bool> main_focused() override { return focused; }
  TrayItem* tray_item() override { return present ? this : nullptr; }
  void dismiss() override { calls.push_back("dismiss"); }

  asio::io_context* io = nullptr;
  bool focused = false;
  bool present = true;
  int titles = 0;
  int stop_after = 0;
  std::vector<std::string> calls;
};

TEST(Tray, TaskNotesLiveSessionsAndHandsOverChangesOnly) {
  auto sessions = session::new_sessions();
  // Puts a session straight into the shared map; an alert_since of 0 stands for no alert.
  auto add = [&](bool ended, std::uint64_t alert, bool quiet, bool muted) {
    session::SessionHandle h;
    h.session_id = ombrel_config_common::Uuid::v4();
    h.cells = std::make_shared<session::SessionCells>();
    h.cells->ended = ended;
    h.cells->alert_since = alert;
    h.cells->alert_quiet = quiet;
    h.cells->muted = muted;
    sessions->map.emplace(h.session_id, std::move(h));
  };
  add(false, 0, false, false);
  add(true, 5, false, false);   // ended: counted nowhere
  add(false, 7, true, false);   // quiet
  add(false, 9, false, true);   // muted

  asio::io_context io;
  FakeTray tray;
  tray.io = &io;
  tray.stop_after = 2;
  asio::co_spawn(io, tray_blink(tray, sessions), asio::detached);
  io.run();
  const std::string title = "title Ombrel Vask \u2014 3 session(s), 1 needs you";
  // Of four sessions the ended one drops out, leaving 3. The muted alert is not counted and the
  // quiet one is, giving 1 and the steady picture 1. The second tick repeats the title but not the
  // picture.
  EXPECT_EQ(tray.calls, (std::vector<std::string>{"picture 1", title, title}));

  // No tray item: no calls, the task goes on.
  asio::io_context io2;
  FakeTray none;
  none.present = false;
  asio::co_spawn(io2, tray_blink(none, sessions), asio::detached);
  // Bounded in time, because without a tray item no title arrives to stop the loop.
  io2.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(none.calls.empty());
}

TEST(Tray, MenuMatchesIdsExactly) {
  std::vector<std::string> done;
  // A different case, a trailing blank, an empty id and an unknown one must run neither callback.
  for (std::string_view id : {"show", "quit", "Quit", "show ", "", "other"}) {
    on_tray_menu(id, [&] { done.push_back("show"); }, [&] { done.push_back("quit"); });
  }
  EXPECT_EQ(done, (std::vector<std::string>{"show", "quit"}));
}

}  // namespace
}  // namespace ombrel_ardu_desktop::tray
