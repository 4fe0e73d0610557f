/*
 * Asks the channel's feed for a newer release on the calling thread and turns the outcome into an
 * update status: failed, up to date or offered. The coroutines hand that blocking work to a small
 * thread pool and resume when it ends.
 */
#include "client_core/update/check.hpp"

#include "client_core/update/feed.hpp"
#include "client_core/update/offer.hpp"
#include "common/logging.hpp"

namespace ombrel_client_core::update {

namespace log = ombrel_config_common::logging;

ombrel_config_common::async::BlockingPool& update_pool() {
  // Never destroyed: a check still waiting on the network must not hold up the exit.
  static auto* pool = new ombrel_config_common::async::BlockingPool(2);
  return *pool;
}

void check(const App& app, Updates* u) {
  if (u == nullptr) return;
  Channel channel;
  std::optional<std::string> declined;
  {
    // Both preferences are copied under the lock, which is released before the network wait so
    // that it is not held for the length of a request.
    std::lock_guard lock(u->lock);
    channel = u->prefs.channel;
    declined = u->prefs.declined;
  }
  set(app, u, status::Checking{});
  const auto fail = [&](const std::string& error) {
    OMBREL_LOG(log::Level::warn, kLogTarget, "update check failed", {"error", error});
    set(app, u, status::CheckFailed{error});
  };
  auto built = updater(u->config, channel);
  if (!built) return fail(built.error());
  auto found = check_latest(*built);
  if (!found) return fail(found.error());
  const auto now = u->config.now ? u->config.now() : epoch_seconds_now();
  if (!*found) {
    // The empty version records a check that succeeded and found nothing newer; a failed check
    // returns before this and records nothing.
    write_latest_seen(channel, "", now);
    set(app, u, status::UpToDate{});
    return;
  }
  const Release& release = **found;
  write_latest_seen(channel, release.version, now);
  // Declining counts for that exact version text: a declined "1.4.0" does not cover "1.4.1".
  const bool is_declined = declined && *declined == release.version;
  const auto install = installability(u->config.executable ? u->config.executable() : std::nullopt);
  if (install.kind != Installability::Kind::Ok) {
    OMBREL_LOG(log::Level::info, kLogTarget,
               "update available, but this copy cannot replace itself — the panel says why instead of offering a "
               "button that fails",
               {"version", release.version}, {"reason", debug_form(install)});
  }
  set(app, u, offered(release.version, release.notes, u->config.current, is_declined));
}

boost::asio::awaitable<void> check_async(App app, std::shared_ptr<Updates> u) {
  // The job holds its own shared pointer, so the state outlives a caller that drops its copy
  // meanwhile.
  auto job = [app, u] { check(app, u.get()); };
  co_await on_update_thread(std::move(job));
}

boost::asio::awaitable<void> update_check_now(App app, std::shared_ptr<Updates> u) {
  if (!u || !u->owns_updates) co_return;
  auto checking = check_async(std::move(app), std::move(u));
  co_await std::move(checking);
}

}  // namespace ombrel_client_core::update
