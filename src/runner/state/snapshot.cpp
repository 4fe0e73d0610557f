/*
 * Builds the list of sessions worth offering again and keeps the saved file current. A background
 * task waits for a change notice, lets the burst settle and calls snapshot_list, which walks the
 * live sessions and then the restorable records, each under its own lock. The conversation ids
 * gathered in the first walk filter the second, so their order matters. The hooks at the end tie
 * loading, this task and the settings watcher to the start.
 */
#include "runner/state/snapshot.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "claude_state/home.hpp"
#include "claude_state/transcript.hpp"
#include "common/watched.hpp"
#include "runner/launch/open_sessions.hpp"
#include "runner/state/watcher.hpp"

namespace ombrel_runner::state {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Which conversations have a transcript; says nothing when Claude Code's
// transcripts could not all be listed.
class Transcripts {
 public:
  explicit Transcripts(const fs::path& claude_home)
      : index_(ombrel_claude_state::TranscriptIndex::build(ombrel_claude_state::ClaudeHome{claude_home})) {}
  // A "claude" conversation known to have no transcript.
  bool missing(const std::string& type, const std::string& prior) const {
    // An incomplete index proves nothing, so no conversation is then reported missing.
    return type == "claude" && index_.complete && index_.by_stem(prior) == nullptr;
  }

 private:
  ombrel_claude_state::TranscriptIndex index_;
};

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

restore::PersistedSession persisted(const session::SessionHandle& h, std::int64_t now) {
  restore::PersistedSession p;
  p.session_id = h.session_id;
  p.session_type = h.session_type;
  p.agent = h.agent;
  p.cwd = h.cwd.value_or(std::string());
  p.prior = h.conversation.value_or(std::string());
  p.name = h.title();
  p.params = h.params;
  p.user_name = h.user_name();
  p.compact_at = h.compact_at();
  // 2 is "no switch of its own": the runner-wide default applies.
  if (const std::uint8_t mail = h.mail(); mail != 2) p.mail = mail == 1;
  p.last_ts = now;
  const session::KeptAlert alert = h.kept_alert();
  p.alert_since = static_cast<std::int64_t>(alert.since);
  p.alert_quiet = alert.quiet;
  p.launch = {h.launch.runner_version, h.launch.program, h.launch.args, h.launch.env_fingerprint,
              h.launch.lock_step};
  return p;
}

asio::awaitable<std::vector<restore::PersistedSession>> snapshot_list(const fs::path& claude_home,
                                                                      session::Sessions& sessions,
                                                                      RestorableList& restorable) {
  // One index serves both walks and is built before either lock is taken, so reading the
  // transcripts holds up no user of the map.
  const Transcripts transcripts(claude_home);
  const std::int64_t now = now_ms();
  std::vector<restore::PersistedSession> list;
  std::unordered_set<std::string> live;
  {
    auto lock = co_await sessions.mutex.lock();
    for (const auto& [id, h] : sessions.map) {
      if (!h.conversation || h.conversation->empty()) continue;
      const bool has_cwd = h.cwd && !h.cwd->empty();
      // A working folder or launch params is enough; only a session with neither is left out.
      if (!has_cwd && h.params.empty()) continue;
      if (transcripts.missing(h.session_type, *h.conversation)) continue;
      // Only recorded sessions enter the set: a live session skipped above does not hide a
      // restorable record of its conversation.
      live.insert(*h.conversation);
      list.push_back(persisted(h, now));
    }
  }
  {
    auto lock = co_await restorable.mutex.lock();
    // This erases from the shared list itself, so a pruned record stays gone for later passes too.
    std::erase_if(restorable.entries,
                  [&](const restore::PersistedSession& r) { return transcripts.missing(r.session_type, r.prior); });
    for (const auto& r : restorable.entries) {
      // With A live and records A and B, only B is added; A stays in the restorable entries.
      if (!live.contains(r.prior)) list.push_back(r);
    }
  }
  co_return list;
}

asio::awaitable<void> sessions_snapshot(fs::path claude_home, ChangeReceiver changes,
                                        std::shared_ptr<session::Sessions> sessions,
                                        std::shared_ptr<RestorableList> restorable, std::chrono::milliseconds settle) {
  using Kind = async::BroadcastResult<std::uint64_t>::Kind;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // A notice, or a report that notices were missed: either way a pass is due.
    const auto first = co_await changes.receive();
    if (first.kind == Kind::closed) co_return;
    timer.expires_after(settle);
    // A timer error comes back as a value and is dropped, so the wait itself does not throw.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    bool closed = false;
    // This drains only what is already queued; a notice arriving later leads to another pass.
    while (auto more = changes.try_receive()) {
      if (more->kind == Kind::closed) {
        closed = true;
        break;
      }
    }
    auto list = co_await snapshot_list(claude_home, *sessions, *restorable);
    restore::save(list);
    // A close found while draining still gets this last pass written, because a notice came before
    // it; a close found while idle ends the task at once.
    if (closed) co_return;
  }
}

void spawn_snapshot(const asio::any_io_executor& ex, const RunnerState& state, ChangeReceiver changes) {
  // The task gets its own copies of the path and shared handles, so it can outlive the caller's
  // state.
  asio::co_spawn(ex,
                 ombrel_config_common::logging::Watched(
                     "sessions snapshot",
                     sessions_snapshot(state.claude_home, std::move(changes), state.sessions, state.restorable)),
                 asio::detached);
}

void add_lifecycle_hooks(StartHooks& hooks, asio::any_io_executor ex) {
  hooks.load_open_sessions = [] { return restore::load(); };
  hooks.spawn_snapshot = [ex](const RunnerState& state, ChangeReceiver changes) {
    spawn_snapshot(ex, state, std::move(changes));
  };
  hooks.spawn_settings_watcher = [ex](const RunnerState& state) { spawn_settings_watcher(ex, state); };
}

}  // namespace ombrel_runner::state
