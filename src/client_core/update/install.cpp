#include "client_core/update/install.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "client_core/update/check.hpp"
#include "client_core/update/feed.hpp"
#include "client_core/update/progress.hpp"
#include "client_core/update/relaunch.hpp"
#include "client_core/update/unpack.hpp"
#include "common/crypto.hpp"
#include "common/location.hpp"
#include "common/paths.hpp"

namespace ombrel_client_core::update {

namespace fs = std::filesystem;

namespace {

// Removes what a failed install left: the download and the unpacked tree.
struct Cleanup {
  std::optional<fs::path> download;
  std::optional<fs::path> fresh;
  ~Cleanup() {
    std::error_code ec;
    if (download) fs::remove(*download, ec);
    if (fresh) fs::remove_all(*fresh, ec);
  }
};

// The installs of this process and whether the app is quitting. An install
// changes the site only while the app is not quitting, and asks for the
// relaunch under the same lock, so that once `abandon_installs` has
// returned, no install swaps a tree in or asks for a relaunch.
struct Installs {
  std::mutex m;
  std::condition_variable idle;
  bool abandoned = false;
  int running = 0;
  http::Stopper downloads;
};

Installs& installs() {
  static auto* i = new Installs;  // used up to the process's end: never destroyed
  return *i;
}

// Counts one install as running while it lives.
struct Running {
  Running() {
    std::lock_guard lock(installs().m);
    ++installs().running;
  }
  ~Running() {
    std::lock_guard lock(installs().m);
    if (--installs().running == 0) installs().idle.notify_all();
  }
  Running(const Running&) = delete;
};

bool abandoned() {
  std::lock_guard lock(installs().m);
  return installs().abandoned;
}

}  // namespace

void abandon_installs() {
  {
    std::lock_guard lock(installs().m);
    installs().abandoned = true;
  }
  installs().downloads.stop();
}

bool wait_for_installs(std::chrono::milliseconds limit) {
  std::unique_lock lock(installs().m);
  return installs().idle.wait_for(lock, limit, [] { return installs().running == 0; });
}

boost::asio::awaitable<std::expected<void, std::string>> update_set_channel(App app, std::shared_ptr<Updates> u,
                                                                            std::string name) {
  const auto channel = channel_from_name(name);
  if (!channel) co_return std::unexpected(fmt::format("unknown channel: {}", name));
  {
    std::lock_guard lock(u->lock);
    if (u->prefs.channel == *channel) co_return std::expected<void, std::string>{};
    u->prefs.channel = *channel;
    u->prefs.declined.reset();
    save_prefs(u->prefs);
  }
  auto checking = check_async(std::move(app), std::move(u));
  co_await std::move(checking);
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> install(const App& app, Updates& u, const std::string& version) {
  if (!u.owns_updates) return std::unexpected(std::string(kNotOwner));
  const auto exe = u.config.executable ? u.config.executable() : std::nullopt;
  if (auto why = cannot_replace_text(installability(exe))) return std::unexpected(*why);
  // A copy whose own path cannot be read looks installable to the page, which
  // then offers the install: this refusal is published as a failed status, or
  // the user's click would end in silence.
  const auto root = exe ? ombrel_config_common::location::install_root_from_executable(*exe) : std::nullopt;
  if (!root) {
    set(app, &u, status::Failed{std::string(kNotInstallRoot)});
    return std::unexpected(std::string(kNotInstallRoot));
  }
  const Running running;
  if (abandoned()) return std::unexpected(std::string(kQuitting));
  Channel channel;
  {
    std::lock_guard lock(u.lock);
    channel = u.prefs.channel;
  }
  set(app, &u, status::Downloading{version, 0, std::nullopt});
  const auto fail = [&](std::string text) -> std::expected<void, std::string> {
    set(app, &u, status::Failed{text});
    return std::unexpected(std::move(text));
  };

  auto built = updater(u.config, channel);
  if (!built) return fail(built.error());
  auto found = check_latest(*built);
  if (!found) return fail(found.error());
  if (!*found) return fail("the update is no longer offered");
  const Release release = std::move(**found);
  if (release.version != version)
    return fail(fmt::format("the offered version changed to {} while you were deciding", release.version));

  const auto state_root = ombrel_config_common::paths::ombrel_dir();
  if (!state_root) return fail("there is no state root to download the update into");
  Cleanup cleanup;
  cleanup.download = *state_root / fmt::format("update-download-{}-{}.tar.gz", ::getpid(),
                                               ombrel_config_common::hex_encode(ombrel_config_common::random_bytes(8)));
  Progress progress(app, &u, version);
  if (auto got = download(
          *built, release, *cleanup.download,
          [&](std::uint64_t n, std::optional<std::uint64_t> total) { progress.chunk(n, total); },
          &installs().downloads);
      !got) {
    cleanup.download.reset();  // the download removed its own file
    return fail(got.error());
  }
  progress.publish(progress.downloaded());
  set(app, &u, status::Installing{version});

  // The signature first: nothing of the file is read for any other purpose before.
  if (auto ok = minisign::verify_file(built->key, release.signature, *cleanup.download); !ok) return fail(ok.error());
  if (abandoned()) return fail(std::string(kQuitting));
  fs::path fresh = *root;
  fresh += fmt::format(".new-{}", ::getpid());
  std::error_code ec;
  fs::remove_all(fresh, ec);
  cleanup.fresh = fresh;
  if (auto ok = unpack(*cleanup.download, fresh); !ok) return fail(ok.error());
  if (auto ok = check_tree(fresh); !ok) return fail(ok.error());
  {
    // The relaunch only posts the quit to the main loop, so it may run
    // under the lock.
    std::lock_guard lock(installs().m);
    if (installs().abandoned) return fail(std::string(kQuitting));
    if (auto ok = swap_in(*root, fresh); !ok) return fail(ok.error());
    cleanup.fresh.reset();
    if (u.config.relaunch) u.config.relaunch(*root / "bin/ombrel-ardu");
  }
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> update_install(App app, std::shared_ptr<Updates> u,
                                                                        std::string version) {
  std::expected<void, std::string> result;
  auto job = [&] { result = install(app, *u, version); };
  co_await on_update_thread(std::move(job));
  co_return result;
}

}  // namespace ombrel_client_core::update
