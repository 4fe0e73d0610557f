/*
 * Checks the start-up sequence of the desktop app with a shell, a window and hooks that write
 * their names into one shared log. `setup::run` calls the hooks in a fixed order, builds the main
 * window between them and stops at the first step that fails. Before the window is built it looks
 * for a stored backup, and this decides the start address, the start script and whether the old
 * origin is still allowed. Saved geometry is applied before the window is shown. The last test
 * covers the window helpers on their own.
 */
#include "ardu_desktop/setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

namespace {

namespace setup = ombrel_ardu_desktop::setup;
namespace ops = ombrel_ardu_desktop::window_ops;
using Log = std::vector<std::string>;

// Calls that change the window are logged. The getters are not, and they return the public fields,
// which a test can change or empty to imitate a window system that does not tell.
class RecordingWindow final : public ops::MainWindow {
 public:
  explicit RecordingWindow(Log& log) : log_(log) {}
  void show() override { log_.push_back("show"); }
  void unminimize() override { log_.push_back("unminimize"); }
  void focus() override { log_.push_back("focus"); }
  void maximize() override { log_.push_back("maximize"); }
  void set_size(std::uint32_t w, std::uint32_t h) override {
    log_.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
  }
  void set_position(std::int64_t x, std::int64_t y) override {
    log_.push_back("place " + std::to_string(x) + "," + std::to_string(y));
  }
  std::optional<bool> is_maximized() const override { return maximized; }
  std::optional<ops::Point> position() const override { return pos; }
  std::optional<ops::Size> size() const override { return sz; }

  std::optional<bool> maximized = true;
  std::optional<ops::Point> pos = ops::Point{10, 20};
  std::optional<ops::Size> sz = ops::Size{800, 600};

 private:
  Log& log_;
};

// Setting the backup reader and asking for monitors are not logged, so they do not appear in the
// expected orders.
class RecordingShell final : public setup::Shell {
 public:
  explicit RecordingShell(Log& log) : log_(log), window_(log) {}
  std::expected<ops::MainWindow*, std::string> build_main_window(const setup::WindowSpec& s) override {
    // Logged before the failure is returned, so a window that cannot be built still leaves
    // `window` as the last step.
    log_.push_back("window");
    spec = s;
    if (fail_window) return std::unexpected(std::string("no window"));
    // Points into this shell, so it is valid only as long as the shell is.
    return &window_;
  }
  std::vector<ops::Rect> monitors() const override { return screens; }
  std::optional<ops::Point> primary_monitor() const override { return primary; }
  void set_backup(ombrel_ardu_desktop::scheme::BackupReader r) override { backup = std::move(r); }
  void set_window_icon(ops::MainWindow&, const ombrel_ardu_desktop::IconPixels&) override { log_.push_back("icon"); }

  setup::WindowSpec spec;
  bool fail_window = false;
  std::vector<ops::Rect> screens = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  // The place of the second monitor in the list above, so the primary one has index 1 and not the
  // 0 used as a fallback.
  std::optional<ops::Point> primary = ops::Point{1920, 0};
  ombrel_ardu_desktop::scheme::BackupReader backup;

 private:
  Log& log_;
  RecordingWindow window_;
};

// Fills in the hooks with steps that log their name and succeed. `load_geometry` and `clamp` are
// left empty, so by default the window is neither sized nor placed. The hooks keep a reference to
// the log, which must outlive them.
setup::Hooks recording_hooks(Log& log) {
  setup::Hooks h;
  auto step = [&log](std::string name) { return [&log, name] { log.push_back(name); }; };
  h.second_instance_check = step("second instance");
  h.menu = [&log]() -> std::expected<void, std::string> { log.push_back("menu"); return {}; };
  h.key_monitor = step("keys");
  h.clean_pictures = step("pictures");
  h.developer_switches = [&log](const std::filesystem::path&) { log.push_back("switches"); };
  // `run` appends `plugins` to this folder, which is why `join` is expected to receive
  // `/res/plugins`.
  h.resources_dir = [] { return std::optional<std::filesystem::path>("/res"); };
  h.join = [&log](std::optional<std::filesystem::path> plugins, bool endpoint) -> std::expected<void, std::string> {
    // A missing plugin folder is logged as a dash.
    log.push_back("join " + plugins.value_or("-").string() + (endpoint ? " on" : " off"));
    return {};
  };
  h.managed_state = step("managed");
  h.attention_watcher = step("watcher");
  h.attention_master = step("master");
  h.external_stop = step("stop");
  h.scripts = [] {
    // Three recognizable texts, so the combined start script shows which parts were used, in which
    // order and with which target address.
    return setup::Scripts{"START;", [](std::string_view to) { return "MOVE(" + std::string(to) + ");"; }, "RESTORE;"};
  };
  h.overlay_title_bar = [&log](ops::MainWindow&) { log.push_back("overlay"); };
  h.close_handler = [&log](ops::MainWindow&) { log.push_back("close handler"); };
  h.tray = [&log]() -> std::expected<void, std::string> { log.push_back("tray"); return {}; };
  h.notifications = step("notifications");
  h.tasks = step("tasks");
  return h;
}

// The window is built only after the runner is joined and the managed state and watchers are in
// place. The tray, the notifications and the tasks follow once it is shown.
TEST(Setup, RunsTheStepsInOrder) {
  ombrel_test::TempDir root;
  Log log;
  RecordingShell shell(log);
  // The false says that the lock is not held, and that is what makes the second-instance check
  // run.
  auto r = setup::run(shell, {root.path(), false}, recording_hooks(log), [&] { return std::optional(root.path()); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(log, (Log{"second instance", "menu", "keys", "pictures", "switches", "join /res/plugins off", "managed",
                      "watcher", "master", "stop", "window", "overlay", "show", "icon", "close handler", "tray",
                      "notifications", "tasks"}));
  EXPECT_EQ(shell.spec.label, "main");
  EXPECT_EQ(shell.spec.title, "Ombrel Vask");
  EXPECT_EQ(shell.spec.width, 1200);
  EXPECT_EQ(shell.spec.height, 820);
  EXPECT_EQ(shell.spec.min_width, 640);
  EXPECT_EQ(shell.spec.min_height, 480);

  // Locked: no second-instance check; an empty hook list still opens the window.
  Log quiet;
  RecordingShell bare(quiet);
  // Every hook is empty and there is no state root. The steps that remain come from the shell and
  // the window themselves.
  auto r2 = setup::run(bare, {root.path(), true}, setup::Hooks{}, [] { return std::optional<std::filesystem::path>(); });
  ASSERT_TRUE(r2);
  EXPECT_EQ(quiet, (Log{"window", "show", "icon"}));
}

// Four steps are fatal: menu, join, window and tray. Each must hand its own error text to the
// caller, and no later step may run.
TEST(Setup, FatalStepsFailTheHookAndStopIt) {
  ombrel_test::TempDir root;
  auto state_root = [&] { return std::optional(root.path()); };
  struct Case {
    std::string name;
    std::function<void(setup::Hooks&, RecordingShell&)> spoil;
    std::string error;
    // A spoiled hook does not log, so this is the step before it; only the window logs itself and
    // then fails.
    std::string last;  // the last step that ran
  };
  const Case cases[] = {
      {"menu", [](setup::Hooks& h, RecordingShell&) { h.menu = [] { return std::expected<void, std::string>(std::unexpected("menu failed")); }; },
       "menu failed", "second instance"},
      {"join", [](setup::Hooks& h, RecordingShell&) { h.join = [](auto, bool) { return std::expected<void, std::string>(std::unexpected("join failed")); }; },
       "join failed", "switches"},
      {"window", [](setup::Hooks&, RecordingShell& s) { s.fail_window = true; }, "no window", "window"},
      {"tray", [](setup::Hooks& h, RecordingShell&) { h.tray = [] { return std::expected<void, std::string>(std::unexpected("tray failed")); }; },
       "tray failed", "close handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    RecordingShell shell(log);
    auto hooks = recording_hooks(log);
    // Applied after the recording hooks are filled in, so it replaces just the one step.
    c.spoil(hooks, shell);
    auto r = setup::run(shell, {root.path(), false}, hooks, state_root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.last);
  }
}

// The new address is used only when a backup is already stored. On a first start the store opens
// but is empty, so the app starts at the old address with a script that restores and moves to the
// new one. Without a usable store it starts there too, but with the start script alone, since
// there is nowhere to keep a backup.
TEST(Setup, WindowChoiceByBackup) {
  struct Case {
    std::string name;
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> prepare;
    std::string url;
    std::string script;
    bool old_allowed;
    // True as soon as there is a state root, even when the store in it cannot be opened.
    bool managed;
    bool store;
  };
  const Case cases[] = {
      {"no state root", [](const auto&) { return std::optional<std::filesystem::path>(); },
       "ombrel-assets://localhost/index.html", "START;", true, false, false},
      {"store will not open",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directories(p / "store");
         // A plain file at the place of the store's folder makes the open fail.
         std::ofstream(p / "store" / "webstore") << "a file where the folder goes";
         return std::optional(p);
       },
       "ombrel-assets://localhost/index.html", "START;", true, true, false},
      {"first start", [](const std::filesystem::path& p) { return std::optional(p); },
       "ombrel-assets://localhost/index.html", "START;\nMOVE(ombrel://localhost/);\nRESTORE;", true, true, true},
      {"backup stored",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directories(p / "store" / "webstore");
         // Written by hand where the store keeps the key, so that `run` finds a backup before the
         // window is built.
         std::ofstream(p / "store" / "webstore" / "localstorage") << "{}\n";
         return std::optional(p);
       },
       "ombrel://localhost/", "START;RESTORE;", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ombrel_test::TempDir home;
    auto root = c.prepare(home.path());
    Log log;
    RecordingShell shell(log);
    auto r = setup::run(shell, {home.path(), true}, recording_hooks(log), [&] { return root; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(shell.spec.url, c.url);
    EXPECT_EQ(shell.spec.init_script, c.script);
    // The old origin is refused only once the app starts from the new address; until then the
    // start page itself lives there.
    EXPECT_EQ(shell.spec.guard.old_origin_allowed(), c.old_allowed);
    EXPECT_EQ(r->choice.backup_managed, c.managed);
    EXPECT_EQ(r->backup.has_value(), c.store);
    // The shell gets a reader exactly when the store opened; without one the scheme answers with
    // an empty object.
    EXPECT_EQ(static_cast<bool>(shell.backup), c.store);
    if (c.store) {
      // On a first start the reader exists but has no value to give.
      EXPECT_EQ(shell.backup().has_value(), c.url == "ombrel://localhost/");
    }
  }
}

// The size and place must be set before maximizing, and all three before the window is shown.
TEST(Setup, SavedGeometryIsSizedPlacedThenMaximizedBeforeShowing) {
  ombrel_test::TempDir root;
  Log log;
  RecordingShell shell(log);
  auto hooks = recording_hooks(log);
  // The left edge at -1600 lies outside both monitors, so a window restored there without the
  // clamp could be out of view.
  hooks.load_geometry = [] { return std::optional(ops::Geometry{-1600, 100, 1000, 700, true}); };
  // Not a valid index here, so a clamp that was never called would be noticed.
  std::size_t fallback_seen = 99;
  hooks.clamp = [&](const ops::Geometry&, std::span<const ops::Rect> monitors, std::size_t fallback) {
    fallback_seen = fallback;
    const auto& m = monitors[fallback];
    // Moves the window to the corner of the fallback monitor. With index 1 that is 1920,0, the
    // place expected in the log.
    return ops::Rect{m.x, m.y, 1000, 700};
  };
  ASSERT_TRUE(setup::run(shell, {root.path(), true}, hooks, [&] { return std::optional(root.path()); }));
  EXPECT_EQ(fallback_seen, 1u);  // the primary monitor, found by its position
  auto at = std::find(log.begin(), log.end(), "overlay");
  ASSERT_NE(at, log.end());
  // The four entries right after the title bar step: a size, a place, the maximizing and the
  // showing.
  EXPECT_EQ(Log(at + 1, at + 5), (Log{"size 1000x700", "place 1920,0", "maximize", "show"}));

  // A primary that is not among the monitors, or none: index 0.
  for (std::optional<ops::Point> primary : {std::optional(ops::Point{5, 5}), std::optional<ops::Point>()}) {
    Log l2;
    RecordingShell s2(l2);
    s2.primary = primary;
    // The hooks still write to the first log and set the same `fallback_seen`; only the new shell
    // and its window use the new log.
    ASSERT_TRUE(setup::run(s2, {root.path(), true}, hooks, [&] { return std::optional(root.path()); }));
    EXPECT_EQ(fallback_seen, 0u);
  }
}

TEST(WindowOps, ShowSaveAndIndex) {
  Log log;
  RecordingWindow w(log);
  ops::show_main(&w);
  // A missing window is ignored, so the log below holds a single round of calls.
  ops::show_main(nullptr);
  EXPECT_EQ(log, (Log{"show", "unminimize", "focus"}));

  std::vector<ops::Geometry> saved;
  auto save = [&](const ops::Geometry& g) { saved.push_back(g); };
  ops::save_geometry(w, save);
  // When the window cannot say whether it is maximized, the geometry is still saved, with false.
  w.maximized.reset();
  ops::save_geometry(w, save);
  w.pos.reset();  // Wayland: no position, nothing saved
  ops::save_geometry(w, save);
  w.pos = ops::Point{1, 2};
  w.sz.reset();
  ops::save_geometry(w, save);
  // Four calls but two entries: a missing position or a missing size drops the save, rather than
  // storing a made-up value.
  EXPECT_EQ(saved, (std::vector<ops::Geometry>{{10, 20, 800, 600, true}, {10, 20, 800, 600, false}}));

  // The last two share a corner. The search goes by position alone and takes the first match, so
  // 100,0 gives index 1.
  std::vector<ops::Rect> monitors = {{0, 0, 100, 100}, {100, 0, 100, 100}, {100, 0, 50, 50}};
  EXPECT_EQ(ops::monitor_index(monitors, ops::Point{100, 0}), 1u);
  EXPECT_EQ(ops::monitor_index(monitors, ops::Point{7, 7}), std::nullopt);
  EXPECT_EQ(ops::monitor_index(monitors, std::nullopt), std::nullopt);

  auto icon = ops::tray_icon();
  EXPECT_EQ(icon.size(), 4096u);
  // The tray and the window use the same pixels.
  EXPECT_EQ(icon, ombrel_ardu_desktop::window_icon());
}

}  // namespace
