// The attention switches in their files, the watcher that tells the windows,
// the attention-master lock against util-linux flock, the badge and bounce
// rules on a recording window, and notifications with their clicks on
// python3-dbusmock's notification server over a private session bus, and
// the launcher badge's signal as dbus-monitor reads it off that bus.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client_core/attention_master.hpp"
#include "client_core/attention_style.hpp"
#include "client_core/rumble.hpp"
#include "client_core/toast.hpp"
#include "client_core/toast_fdo.hpp"
#include "common/paths.hpp"
#include "common/temp_env.hpp"
#include "skip_or_fail.hpp"
#include "test_app.hpp"

namespace ombrel_client_core {
namespace {

namespace fs = std::filesystem;
using attention_master::AttentionMaster;
using attention_style::AttentionStyle;
using attention_style::AttentionStyleStore;
using attention_style::Bounce;
using ombrel_test::ScopedEnv;
using ombrel_test::TempDir;

ombrel_test::MainLoopThread& main_loop() {
  static ombrel_test::MainLoopThread loop;
  return loop;
}

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(AttentionStyle, ReadsTheFilesByTheirRules) {
  TempDir root;
  const auto store = AttentionStyleStore::with_scope(root.path());
  const fs::path dir = root.path() / "store" / "attention";
  EXPECT_EQ(attention_prefs(store), R"({"notify":true,"badge":true,"bounce":"once"})");

  struct Case {
    std::string notify, bounce;
    bool on;
    Bounce read;
  };
  const Case cases[] = {
      {"yes", "Once", true, Bounce::once},       {"", "sometimes", true, Bounce::once},
      {"1\n", "persistent\n", true, Bounce::persistent}, {"0\n", "off", false, Bounce::off},
      {"0", "persistent\r\n", false, Bounce::once},  {"0\n\n", "off\n\n", true, Bounce::once},
  };
  for (const auto& c : cases) {
    write(dir / "notify", c.notify);
    write(dir / "bounce", c.bounce);
    const auto style = store.style();
    EXPECT_EQ(style.notify, c.on) << c.notify;
    EXPECT_EQ(style.bounce, c.read) << c.bounce;
  }

  // A FIFO or a folder named like a key reads as on, without blocking.
  ASSERT_EQ(::mkfifo((dir / "badge").c_str(), 0600), 0);
  EXPECT_TRUE(store.style().badge);
  fs::remove(dir / "badge");
  fs::create_directory(dir / "badge");
  EXPECT_TRUE(store.style().badge);
}

TEST(AttentionStyle, SetPrefsWritesThreeFilesOrRefusesTheWord) {
  TempDir root;
  const auto store = AttentionStyleStore::with_scope(root.path());
  const fs::path dir = root.path() / "store" / "attention";
  for (std::string_view bad : {"Once", "sometimes", "", "off "}) {
    const auto r = attention_set_prefs(store, false, false, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("unknown bounce style: {}", bad));
    EXPECT_FALSE(fs::exists(dir / "notify"));
  }
  ASSERT_TRUE(attention_set_prefs(store, true, false, "persistent"));
  EXPECT_EQ(ombrel_test::slurp(dir / "notify"), "1\n");
  EXPECT_EQ(ombrel_test::slurp(dir / "badge"), "0\n");
  EXPECT_EQ(ombrel_test::slurp(dir / "bounce"), "persistent\n");
  EXPECT_EQ(attention_prefs(store), R"({"notify":true,"badge":false,"bounce":"persistent"})");

  // Without a state root: the defaults, and nowhere to write.
  const auto none = AttentionStyleStore::with_scope(std::nullopt);
  EXPECT_EQ(none.style(), AttentionStyle{});
  EXPECT_EQ(none.set_style(true, true, Bounce::off).error(), "no state root — attention prefs have nowhere to live");
}

TEST(AttentionStyle, AWriteFailureNamesItsSwitchAndStops) {
  TempDir root;
  const auto store = AttentionStyleStore::with_scope(root.path());
  const fs::path dir = root.path() / "store" / "attention";
  // A folder where the file "badge" would go: notify is written, badge fails, bounce untouched.
  fs::create_directories(dir / "badge" / "inside");
  const auto r = store.set_style(false, true, Bounce::off);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot write the attention badge switch: ")) << r.error();
  EXPECT_EQ(ombrel_test::slurp(dir / "notify"), "0\n");
  EXPECT_FALSE(fs::exists(dir / "bounce"));
}

TEST(AttentionStyle, NoStateRootPrintsOneLineAndKeepsDefaults) {
  TempDir root;
  write(root.path() / "file", "x");
  const std::string out = ombrel_test::in_child([&] {
    ::setenv("OMBREL_HOME", (root.path() / "file").c_str(), 1);
    int fds[2];
    if (::pipe(fds) != 0) return std::string("<pipe>");
    ::dup2(fds[1], 2);
    const auto store = AttentionStyleStore::create();
    (void)AttentionMaster::create();
    ::close(fds[1]);
    ::close(2);
    std::string err;
    char c;
    while (::read(fds[0], &c, 1) == 1) err += c;
    return attention_prefs(store) + "|" + err;
  });
  EXPECT_TRUE(out.starts_with(R"({"notify":true,"badge":true,"bounce":"once"}|ombrel: cannot resolve the state root ()"))
      << out;
  EXPECT_NE(out.find(") — attention prefs use the default and won't persist\nombrel: cannot resolve the state root ("),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(") — sound is not arbitrated, so every window will ring\n")) << out;
}

TEST(AttentionStyle, TheWatcherTellsTheWindowsOfEveryKeyButTemporaries) {
  main_loop();
  TempDir home;
  ScopedEnv env("OMBREL_HOME", home.path().native());
  const auto root = ombrel_config_common::paths::ombrel_dir();
  ASSERT_TRUE(root);
  auto app = std::make_shared<ombrel_test::TestApp>();
  auto watcher = attention_style::watch_style_changes(app);
  ASSERT_TRUE(watcher);
  const auto store = AttentionStyleStore::with_scope(*root);
  const fs::path dir = *root / "store" / "attention";

  ASSERT_TRUE(store.set_style(true, false, Bounce::persistent));
  ASSERT_TRUE(app->wait_events(3));
  EXPECT_EQ(app->events()[0], "ombrel:attention-style-changed null");

  // By hand, as Python would write it: one more event.
  std::size_t before = app->event_count();
  ASSERT_EQ(ombrel_test::run(fmt::format("/usr/bin/python3 -c 'open(\"{}\",\"w\").write(\"0\")'", (dir / "notify").native())), 0);
  ASSERT_TRUE(app->wait_events(before + 1));
  EXPECT_FALSE(store.style().notify);

  // A temporary sibling and a name that is not UTF-8 tell nobody; events
  // come in order, so the sentinel's event is the only new one.
  write(dir / "badge.tmp123", "1");
  write(dir / "x\xff", "1");
  before = app->event_count();
  write(dir / "sentinel", "1");
  ASSERT_TRUE(app->wait_events(before + 1));
  app->sync();
  // The sentinel is created and written: up to two events, none from the others.
  EXPECT_LE(app->event_count(), before + 2);

  before = app->event_count();
  fs::remove(dir / "badge");
  ASSERT_TRUE(app->wait_events(before + 1));
  EXPECT_TRUE(store.style().badge);
}

TEST(AttentionMaster, TheFirstToNotifyHoldsTheLockAgainstFlock) {
  main_loop();
  TempDir root;
  auto app = std::make_shared<ombrel_test::TestApp>();
  app->with_window = false;
  const auto store = AttentionStyleStore::with_scope(root.path());
  auto master = AttentionMaster::with_scope(root.path());
  const fs::path lock = root.path() / "locks" / "attention-master.lock";

  // Switch off: false, and the lock is never tried.
  ASSERT_TRUE(store.set_style(false, true, Bounce::once));
  EXPECT_FALSE(toast::notify_session(app, master, store, "t", "b", "r", "s"));
  EXPECT_FALSE(fs::exists(lock));

  // Another process (util-linux flock) holds it: silent, not master.
  ASSERT_TRUE(store.set_style(true, true, Bounce::once));
  fs::create_directories(lock.parent_path());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // -o: flock itself holds the lock, not the command it waits for.
  const pid_t holder = ombrel_test::spawn_tied(
      {"/usr/bin/flock", "-n", "-o", lock.native(), "/bin/sh", "-c", "echo $$; exec sleep 600"}, fds[1]);
  ::close(fds[1]);
  std::string sleeper;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') sleeper += c;
  ::close(fds[0]);
  ASSERT_FALSE(sleeper.empty());
  EXPECT_FALSE(toast::notify_session(app, master, store, "t", "b", "r", "s"));
  EXPECT_FALSE(master.claimed());

  // Once it has gone, the next call takes the lock, and flock now fails.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::kill(std::stoi(sleeper), SIGKILL);
  (void)toast::notify_session(app, master, store, "t", "b", "r", "s");
  EXPECT_TRUE(master.claimed());
  EXPECT_NE(ombrel_test::run(fmt::format("/usr/bin/flock -n {} true", lock.native())), 0);

  // Without a state root there is no arbitration.
  auto free = AttentionMaster::with_scope(std::nullopt);
  EXPECT_TRUE(free.may_notify());
  EXPECT_FALSE(free.claimed());
}

// Runs `fn` in a child with a private mount namespace in which `folder` is
// an empty read-only file system; "skip: …" where that cannot be made.
std::string with_read_only(const fs::path& folder, const std::function<std::string()>& fn) {
  fs::create_directories(folder);
  return ombrel_test::in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: no private mounts";
    if (::mount("ombrel-ro", folder.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) return "skip: cannot mount";
    return fn();
  });
}

TEST(AttentionStyle, AReadOnlyStoreRefusesWithTheFirstSwitch) {
  TempDir root;
  const fs::path dir = root.path() / "store" / "attention";
  const auto out = with_read_only(dir, [&]() -> std::string {
    const auto r = AttentionStyleStore::with_scope(root.path()).set_style(false, false, Bounce::off);
    return (r ? std::string("written") : r.error()) + "|" + std::to_string(fs::exists(dir / "badge")) +
           std::to_string(fs::exists(dir / "bounce"));
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  EXPECT_TRUE(out.starts_with("cannot write the desktop-notification switch: ")) << out;
  EXPECT_TRUE(out.ends_with("|00")) << out;
}

TEST(AttentionMaster, AnUnwritableLocksFolderSilencesThisProcess) {
  TempDir root;
  const auto out = with_read_only(root.path() / "locks", [&]() -> std::string {
    auto master = AttentionMaster::with_scope(root.path());
    return std::to_string(master.may_notify()) + std::to_string(master.claimed());
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  EXPECT_EQ(out, "00");
}

TEST(Toast, ClickJsonReadsBackInPython) {
  const toast::Click cases[] = {{"local", "abc"}, {"a\"b\\c", "é\xe2\x80\x94\n\t/"}, {"", "\x01"}};
  for (const auto& click : cases) {
    const std::string json = toast::click_json(click);
    EXPECT_TRUE(json.starts_with("{\"rid\":")) << json;
    const std::string py = ombrel_test::capture(
        "/usr/bin/python3 -c 'import json,sys; d=json.loads(sys.stdin.read()); "
        "sys.stdout.buffer.write((\"|\".join([list(d)[0],list(d)[1],d[\"rid\"],d[\"sid\"]])).encode())' <<'END'\n" +
        json + "\nEND");
    EXPECT_EQ(py, "rid|sid|" + click.rid + "|" + click.sid) << json;
  }
}

// The badge (through a sink) and the urgency hint, by the rules' table.
TEST(Rumble, BadgeThenBounceByTheFirstRuleThatApplies) {
  main_loop();
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  TempDir root;
  const auto store = AttentionStyleStore::with_scope(root.path());
  auto app = std::make_shared<ombrel_test::TestApp>();
  static std::mutex m;
  static std::vector<std::optional<std::int64_t>> badges;
  static bool added = false;
  if (!added) {
    rumble::add_badge_sink([](std::optional<std::int64_t> c) {
      std::lock_guard lock(m);
      badges.push_back(c);
    });
    added = true;
  }
  auto last_badge = [] {
    std::lock_guard lock(m);
    return badges.back();
  };

  struct Case {
    bool badge;
    Bounce bounce;
    bool active;
    std::int64_t unread;
    bool fresh;
    std::optional<std::int64_t> loud;
    std::optional<std::int64_t> shown;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true, Bounce::persistent, false, 3, true, std::nullopt, 3, {"urgent"}},
      {true, Bounce::persistent, false, 4, false, std::nullopt, 4, {}},  // not fresh: the bounce goes on
      {true, Bounce::persistent, false, 0, true, std::nullopt, std::nullopt, {"calm"}},
      {true, Bounce::persistent, false, 2, true, 0, 2, {"calm"}},
      {false, Bounce::persistent, false, 2, true, std::nullopt, std::nullopt, {"urgent"}},
      {true, Bounce::off, false, 2, true, std::nullopt, 2, {"calm"}},
      {true, Bounce::persistent, true, 2, true, std::nullopt, 2, {"calm"}},
      {true, Bounce::once, false, -1, true, std::nullopt, std::nullopt, {"calm"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store.set_style(true, c.badge, c.bounce));
    app->window.active = c.active;
    rumble::attention_rumble(app, store, c.unread, c.fresh, c.loud);
    EXPECT_EQ(last_badge(), c.shown) << c.unread;
    EXPECT_EQ(app->window.taken(), c.calls) << c.unread;
  }

  // "once": the hint goes away by itself; "persistent": only with the focus.
  app->window.active = false;
  ASSERT_TRUE(store.set_style(true, true, Bounce::once));
  rumble::attention_rumble(app, store, 1, true, std::nullopt);
  EXPECT_TRUE(app->window.is_urgent());
  EXPECT_TRUE(ombrel_test::eventually([&] { return !app->window.is_urgent(); }));
  app->window.taken();
  ASSERT_TRUE(store.set_style(true, true, Bounce::persistent));
  rumble::attention_rumble(app, store, 1, true, std::nullopt);
  rumble::focus_returned(app);
  EXPECT_EQ(app->window.taken(), (std::vector<std::string>{"urgent", "calm"}));

  // No window "main": nothing at all.
  app->with_window = false;
  const auto count = [&] { std::lock_guard lock(m); return badges.size(); }();
  rumble::attention_rumble(app, store, 5, true, std::nullopt);
  EXPECT_EQ([&] { std::lock_guard lock(m); return badges.size(); }(), count);
}

// Notifications on dbusmock's server: what arrives, replacement, clicks, closing.
class FdoNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_REQUIRE_REFERENCE(ombrel_test::have_dbusmock(), "python3-dbusmock and dbus-daemon are needed");
    ASSERT_TRUE(ombrel_test::private_session_bus());
    main_loop();
  }
};

TEST_F(FdoNotifications, ShownReplacedClickedAndClosed) {
  TempDir root;
  ombrel_test::MockNotifications server("body body-markup actions");
  auto app = std::make_shared<ombrel_test::TestApp>();
  const auto store = AttentionStyleStore::with_scope(root.path());
  auto master = AttentionMaster::with_scope(root.path());

  // Off the main thread the install refuses; on it, it succeeds (twice).
  EXPECT_FALSE(toast_fdo::install_click_handler(app));
  EXPECT_TRUE(on_main<bool>(app, [app] { return toast_fdo::install_click_handler(app); }, false));
  EXPECT_TRUE(on_main<bool>(app, [app] { return toast_fdo::install_click_handler(app); }, false));

  ASSERT_TRUE(toast::notify_session(app, master, store, "Claude is waiting", "<b>x</b> & y", "local", "s\"1"));
  std::string calls = server.calls();
  EXPECT_NE(calls.find("'Notify'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("<'Ombrel Vask'>, <uint32 0>, <''>, <'Claude is waiting'>, <'&lt;b&gt;x&lt;/b&gt; &amp; y'>, "
                       "<['default', 'Open']>"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("'desktop-entry': <'ombrel-vask'>"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'suppress-sound': <true>"), std::string::npos) << calls;

  // The second replaces the first.
  ASSERT_TRUE(toast::notify_session(app, master, store, "Codex is waiting", "y", "local", "s\"1"));
  calls = server.calls();
  EXPECT_NE(calls.find("<'Ombrel Vask'>, <uint32 1>, <''>, <'Codex is waiting'>"), std::string::npos) << calls;

  // Another action or another id: nothing. The default action: window, then the event once.
  ombrel_test::MockNotifications::emit_action(1, "other");
  ombrel_test::MockNotifications::emit_action(7, "default");
  ombrel_test::MockNotifications::emit_action(1, "default");
  ASSERT_TRUE(app->wait_events(1));
  app->sync();
  EXPECT_EQ(app->events(), (std::vector<std::string>{R"(ombrel:notification-click {"rid":"local","sid":"s\"1"})"}));
  EXPECT_EQ(app->window.taken(), (std::vector<std::string>{"show", "deiconify", "present"}));

  // The window active: nothing handed to the server, and true.
  app->window.active = true;
  const auto before = server.calls();
  EXPECT_TRUE(toast::notify_session(app, master, store, "t", "b", "r", "s"));
  EXPECT_EQ(server.calls(), before);
  app->window.active = false;

  on_main(app, [] { toast_fdo::dismiss(); });
  calls = server.calls();
  EXPECT_NE(calls.find("'CloseNotification', [<1>]"), std::string::npos) << calls;
}

// The Update signals dbus-monitor has printed so far, one line each:
// "<uri> count=<n> count-visible=<b> urgent=<b>".
std::vector<std::string> launcher_updates(const std::string& monitor_text) {
  std::vector<std::string> out;
  std::istringstream in(monitor_text);
  std::string line, key, current;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("signal ") || line.starts_with("method ")) {
      if (inside) out.push_back(current);
      inside = line.find("interface=com.canonical.Unity.LauncherEntry; member=Update") != std::string::npos;
      current.clear();
      continue;
    }
    if (!inside) continue;
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const std::string_view text = std::string_view(line).substr(first);
    if (text.starts_with("string ")) {
      const std::string value(text.substr(8, text.size() - 9));  // inside the quotes
      if (current.empty()) current = value;
      else key = value;
    } else if (text.starts_with("variant ")) {
      const auto last = text.rfind(' ');
      current += " " + key + "=" + std::string(text.substr(last + 1));
    }
  }
  if (inside) out.push_back(std::move(current));
  return out;
}

// dbusmock is not needed here, only the private bus; dbus-monitor is the
// outside reader of what docks receive.
TEST_F(FdoNotifications, TheLauncherBadgeAsADockReadsIt) {
  TempDir root;
  const auto store = AttentionStyleStore::with_scope(root.path());
  auto app = std::make_shared<ombrel_test::TestApp>();
  const fs::path out = root / "monitor";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const pid_t monitor = ombrel_test::spawn_tied(
      {"/usr/bin/dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"}, fd);
  ::close(fd);
  // Listening once it has printed its own arrival on the bus.
  ASSERT_TRUE(ombrel_test::eventually([&] { return fs::file_size(out) > 0; }));

  struct Case {
    bool badge;
    std::int64_t unread;
    std::optional<std::int64_t> loud;
    std::string update;
  };
  // Persistent bouncing, the window not active: each call sends one Update.
  const Case cases[] = {
      {true, 3, std::nullopt, "count=3 count-visible=true urgent=true"},
      {true, 0, std::nullopt, "count=0 count-visible=false urgent=false"},
      {true, 2, 0, "count=2 count-visible=true urgent=false"},
      {false, 2, std::nullopt, "count=0 count-visible=false urgent=true"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(store.set_style(true, c.badge, Bounce::persistent));
    rumble::attention_rumble(app, store, c.unread, true, c.loud);
    expected.push_back("application://ombrel-vask.desktop " + c.update);
    ASSERT_TRUE(ombrel_test::eventually([&] { return launcher_updates(ombrel_test::slurp(out)).size() >= expected.size(); }))
        << ombrel_test::slurp(out);
  }
  ::kill(monitor, SIGTERM);
  ::waitpid(monitor, nullptr, 0);
  EXPECT_EQ(launcher_updates(ombrel_test::slurp(out)), expected) << ombrel_test::slurp(out);
}

TEST_F(FdoNotifications, WithoutActionsOrMarkupOrAServer) {
  TempDir root;
  auto app = std::make_shared<ombrel_test::TestApp>();
  const auto store = AttentionStyleStore::with_scope(root.path());
  auto master = AttentionMaster::with_scope(root.path());
  {
    ombrel_test::MockNotifications server("body");
    ASSERT_TRUE(toast::notify_session(app, master, store, "<a href=\"x\">t</a>", "<img src=\"y\"> &", "r", "s"));
    const std::string calls = server.calls();
    EXPECT_NE(calls.find("<'<a href=\"x\">t</a>'>, <'<img src=\"y\"> &'>, <@as []>"), std::string::npos) << calls;
  }
  // No notification service on the bus: false.
  EXPECT_FALSE(toast::notify_session(app, master, store, "t", "b", "r", "s"));
}

}  // namespace
}  // namespace ombrel_client_core
