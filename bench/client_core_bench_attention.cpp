// The attention switches: how soon the windows hear of a change written by
// another process, against inotifywait seeing the same rename, and reading
// the three switches, against three bare open/read/close of their files.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client_core/app_handle.hpp"
#include "client_core/attention_style.hpp"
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
class CountingApp : public ombrel_client_core::AppHandle {
 public:
  bool run_on_main(std::function<void()> task) override {
    task();
    return true;
  }
  bool run_on_main_after(std::chrono::milliseconds, std::function<void()>) override { return false; }
  bool is_main_thread() const override { return true; }
  bool emit(std::string_view, std::string_view) override {
    std::lock_guard lock(m_);
    ++events_;
    cv_.notify_all();
    return true;
  }
  ombrel_client_core::MainWindow* main_window() override { return nullptr; }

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

}  // namespace
