// The attention switches: how soon the windows hear of a change written by
// another process, against inotifywait seeing the same rename, and reading
// the three switches, against three bare open/read/close of their files.
// A notification handed to the server (python3-dbusmock's, started here on
// the session bus: run under dbus-run-session) until its answer, against a
// bare GDBus `Notify` call with the same arguments.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "client_core/app_handle.hpp"
#include "client_core/attention_style.hpp"
#include "client_core/toast_fdo.hpp"
#include "common/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace style = ombrel_client_core::attention_style;
using Clock = std::chrono::steady_clock;

// A state root of its own for the whole program.
const fs::path& state_root() {
  static const fs::path root = [] {
    const fs::path home = fs::temp_directory_path() / ("attention-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    static const fs::path removed_at_exit = home;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(removed_at_exit, ignored);
    });
    ::setenv("OMBREL_HOME", home.c_str(), 1);
    return *ombrel_config_common::paths::ombrel_dir();
  }();
  return root;
}

// A shell that counts the events it is asked to emit.
class CountingApp : public ombrel_client_core::InlineApp {
 public:
  bool emit(std::string_view, std::string_view) override {
    std::lock_guard lock(m_);
    ++events_;
    cv_.notify_all();
    return true;
  }

  std::size_t count() {
    std::lock_guard lock(m_);
    return events_;
  }
  bool wait_beyond(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events_ > n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t events_ = 0;
};

void BM_WatcherHearsASetStyle(benchmark::State& state) {
  const auto store = style::AttentionStyleStore::with_scope(state_root());
  (void)store.set_style(true, true, style::Bounce::once);
  auto app = std::make_shared<CountingApp>();
  auto watcher = style::watch_style_changes(app);
  if (!watcher) {
    state.SkipWithError("the watcher did not start");
    return;
  }
  bool badge = false;
  for (auto _ : state) {
    const auto before = app->count();
    const auto start = Clock::now();
    (void)store.set_style(true, badge, style::Bounce::once);
    if (!app->wait_beyond(before)) {
      state.SkipWithError("no event within 5 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    badge = !badge;
    // The write's other keys bring events too: let them all arrive (the
    // count holds still for 20 ms) before the next write is timed.
    for (auto seen = app->count();; ) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto now = app->count();
      if (now == seen) break;
      seen = now;
    }
  }
}
BENCHMARK(BM_WatcherHearsASetStyle)->UseManualTime()->Unit(benchmark::kMicrosecond);

// inotifywait on the same folder, timed from the same writes to the line of
// the first key renamed into place.
void BM_InotifywaitHearsARename(benchmark::State& state) {
  const fs::path folder = state_root() / "store" / "attention";
  fs::create_directories(folder);
  // Line-buffered, as its output is a pipe; ended by this benchmark.
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execlp("stdbuf", "stdbuf", "-oL", "inotifywait", "-q", "-m", "-e", "moved_to", "--format", "%f",
             folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  FILE* pipe = ::fdopen(fds[0], "r");
  const auto end_child = [&] {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    std::fclose(pipe);
  };
  // inotifywait is ready once it reports a rename: rename until one shows.
  char line[256];
  pollfd readable{::fileno(pipe), POLLIN, 0};
  for (int tries = 0;; ++tries) {
    if (tries == 100) {
      state.SkipWithError("inotifywait does not answer (is inotify-tools installed?)");
      end_child();
      return;
    }
    const fs::path tmp = folder / "ready.tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    std::fputs("1\n", f);
    std::fclose(f);
    fs::rename(tmp, folder / "ready");
    if (::poll(&readable, 1, 100) == 1) break;
  }
  if (!std::fgets(line, sizeof line, pipe)) {
    state.SkipWithError("inotifywait ended");
    end_child();
    return;
  }
  // Renames made while it started up may still be reported: drop them.
  while (::poll(&readable, 1, 50) == 1 && std::fgets(line, sizeof line, pipe)) {
  }
  // The same writes as the watcher's benchmark, timed to the first key's line.
  const auto store = style::AttentionStyleStore::with_scope(state_root());
  bool badge = false;
  for (auto _ : state) {
    const auto start = Clock::now();
    (void)store.set_style(true, badge, style::Bounce::once);
    if (!std::fgets(line, sizeof line, pipe)) {
      state.SkipWithError("inotifywait ended");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    badge = !badge;
    while (::poll(&readable, 1, 20) == 1 && std::fgets(line, sizeof line, pipe)) {
    }
  }
  end_child();
}
BENCHMARK(BM_InotifywaitHearsARename)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_StyleReadsTheThreeSwitches(benchmark::State& state) {
  const auto store = style::AttentionStyleStore::with_scope(state_root());
  (void)store.set_style(true, false, style::Bounce::persistent);
  for (auto _ : state) benchmark::DoNotOptimize(store.style());
}
BENCHMARK(BM_StyleReadsTheThreeSwitches);

void BM_ThreeBareReads(benchmark::State& state) {
  const auto store = style::AttentionStyleStore::with_scope(state_root());
  (void)store.set_style(true, false, style::Bounce::persistent);
  const fs::path folder = state_root() / "store" / "attention";
  const std::string paths[] = {(folder / "notify").native(), (folder / "badge").native(),
                               (folder / "bounce").native()};
  char buf[64];
  for (auto _ : state) {
    for (const auto& p : paths) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
      ::close(fd);
    }
  }
}
BENCHMARK(BM_ThreeBareReads);


// dbusmock's notification server on the session bus, for the whole program;
// false without a session bus or dbusmock.
bool notification_server() {
  static const bool up = [] {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
              R"({"capabilities": "body body-markup actions"})", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    static const pid_t server = pid;
    std::atexit([] {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    });
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    bool owned = false;
    for (int i = 0; i < 500 && !owned; ++i) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r != nullptr) {
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        owned = has != FALSE;
        g_variant_unref(r);
      }
      if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_object_unref(bus);
    // This thread owns GLib's default context, as the shell's main thread does.
    g_main_context_acquire(g_main_context_default());
    return owned;
  }();
  return up;
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

constexpr const char* kTitle = "Claude is waiting";
constexpr const char* kBody = "<b>x</b> & y";

void BM_NotificationShown(benchmark::State& state) {
  if (!notification_server()) return state.SkipWithError("no session bus or dbusmock");
  auto app = std::make_shared<ombrel_client_core::InlineApp>();
  if (!ombrel_client_core::toast_fdo::install_click_handler(app)) return state.SkipWithError("no click handler");
  const ombrel_client_core::toast::Click click{"local", "s-1"};
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!ombrel_client_core::toast_fdo::show(app, kTitle, kBody, click)) state.SkipWithError("not shown");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  percentiles(state, us);
}
BENCHMARK(BM_NotificationShown)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareGDBusNotify(benchmark::State& state) {
  if (!notification_server()) return state.SkipWithError("no session bus or dbusmock");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  gchar* escaped = g_markup_escape_text(kBody, -1);
  guint32 id = 0;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("ombrel-vask"));
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", g_variant_new("(susssasa{sv}i)", "Ombrel Vask", id, "", kTitle, escaped, &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r == nullptr) {
      state.SkipWithError("Notify failed");
      break;
    }
    g_variant_get(r, "(u)", &id);
    g_variant_unref(r);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  g_free(escaped);
  g_object_unref(bus);
  percentiles(state, us);
}
BENCHMARK(BM_BareGDBusNotify)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
