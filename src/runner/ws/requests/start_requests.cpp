/*
 * Answers the requests that start a session with parameters, resume a conversation, resume an
 * ended session in place, or take a conversation over from a process outside the runner. Each
 * handler checks its request, resolves it on the blocking pool where files or processes are
 * involved, and queues either a `spawned` or an `error` reply under the request's id. New sessions
 * go through spawn_on_bus and then finish_start, and the change notice follows only after the
 * reply is queued. Both resume_request and grab_request end in the shared `resume` handler, which
 * does not itself look for another holder of the conversation, so that must be settled before the
 * call.
 */
#include "runner/ws/requests/start_requests.hpp"

#include <unistd.h>

#include <climits>

#include "claude_state/instances.hpp"
#include "codex_state/instances.hpp"
#include "codex_state/sessions.hpp"
#include "common/uuid.hpp"
#include "runner/launch/resume_guard.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/monitor/codex_live.hpp"
#include "runner/monitor/list_scans.hpp"
#include "runner/state/take_over.hpp"
#include "runner/ws/requests/restart.hpp"
#include "runner/ws/requests/resume_check.hpp"
#include "runner/ws/requests/start.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
namespace cs = ombrel_claude_state;
using ombrel_proto::Reply;
using ombrel_proto::Request;

namespace {

asio::awaitable<void> reply_spawned(Context& cx, std::uint64_t id, const session::SessionId& session) {
  const Reply reply = Reply::Spawned{id, session};
  co_await queue_reply(cx.out, reply);
}

// Who holds a conversation that a take-over would stop.
struct Holder {
  // Only Claude holders are split by confirmation, and grab_request refuses the unconfirmed ones.
  // A Codex holder goes on to the pid checks directly.
  enum class Kind : std::uint8_t { Nothing, ClaudeUnconfirmed, ClaudeConfirmed, Codex };
  Kind kind = Kind::Nothing;
  std::uint32_t pid = 0;
  std::optional<bool> busy;  // unknown for the Codex CLI
};

// Looks the conversation up in the agents' state folders. An agent other than Codex is looked up
// as Claude.
Holder find_holder(const std::filesystem::path& claude_home, const std::filesystem::path& codex_home,
                   const std::string& prior, bool codex) {
  const auto found = codex_live::conversation_holder(codex ? "codex" : "claude", prior, cs::ClaudeHome{claude_home},
                                                     ombrel_codex_state::CodexHome{codex_home});
  if (!found) return {};
  if (codex) return Holder{Holder::Kind::Codex, found->pid, std::nullopt};
  // A missing confirmation counts as unconfirmed, so doubt leads to a refusal and not to a signal.
  return Holder{found->confirmed.value_or(false) ? Holder::Kind::ClaudeConfirmed : Holder::Kind::ClaudeUnconfirmed,
                found->pid, found->busy};
}

}  // namespace

asio::awaitable<void> resume(Context& cx, std::vector<config::SessionTypeDef> catalog, Request::Resume req) {
  const auto& state = cx.state;
  auto job = [catalog = std::move(catalog), type = req.session_type, prior = req.prior_session_id, cwd = req.cwd] {
    return spawn_resolve::resolve_resume(catalog, type, prior, cwd);
  };
  auto launch = co_await state.pool->run(std::move(job));
  if (!launch) {
    co_await queue_error(cx.out, req.id, launch.error().message());
    co_return;
  }
  session::StartOptions options;
  // Only launches that keep their own history get the 60 seconds; the others run with the default
  // options.
  if (launch->keeps_history) options.starting_period = std::chrono::seconds(60);
  // No resume key is passed, so the session's conversation id can come only from the launch.
  auto started = co_await spawn_on_bus(std::move(*launch), req.session_type, options, state);
  if (!started) {
    co_await queue_error(cx.out, req.id, started.error().to_string());
    co_return;
  }
  auto finished = co_await finish_start(state, std::move(*started));
  if (!finished) {
    co_await queue_error(cx.out, req.id, std::move(finished.error()));
    co_return;
  }
  co_await reply_spawned(cx, req.id, *finished);
  publish_change(state, 0);
}

asio::awaitable<void> spawn_with_params_request(Context& cx, Request::SpawnWithParams req) {
  const auto& state = cx.state;
  const auto default_cwd = default_cwd_text(state);
  const std::string fresh = ombrel_config_common::Uuid::v7().to_string();
  auto catalog = config::catalog_for_grants(*state.session_types->load(), cx.grants);
  auto job = [catalog = std::move(catalog), type = req.session_type, cwd = req.cwd, default_cwd, fresh,
              params = req.params] {
    return spawn_resolve::resolve_spawn_with_params(catalog, type, cwd, default_cwd, fresh, params);
  };
  auto resolved = co_await state.pool->run(std::move(job));
  if (!resolved) {
    co_await queue_error(cx.out, req.id, resolved.error().message());
    co_return;
  }
  const session::StartOptions options;
  auto started = co_await spawn_on_bus(std::move(resolved->launch), req.session_type, options, state,
                                       std::move(resolved->resume_key));
  if (!started) {
    co_await queue_error(cx.out, req.id, started.error().to_string());
    co_return;
  }
  // Set between the spawn and finish_start, while this coroutine alone has the handle. Once it is
  // in the map, other requests can read it.
  started->handle.params = resolved->params;
  started->handle.further_text = resolved->label;
  auto finished = co_await finish_start(state, std::move(*started));
  if (!finished) {
    co_await queue_error(cx.out, req.id, std::move(finished.error()));
    co_return;
  }
  co_await reply_spawned(cx, req.id, *finished);
  // Carries this connection's number, where `resume` sends 0.
  publish_change(state, cx.conn_no);
}

// Checks first whether the conversation may be resumed at all, then hands over to `resume`. The
// wait for `resume` must stay inside this coroutine, because the claim is a local and is dropped
// on return.
asio::awaitable<void> resume_request(Context& cx, Request::Resume req) {
  const auto& state = cx.state;
  const bool codex = codex_type(*state.session_types->load(), req.session_type);
  auto checked = co_await resume_refusal(state, req.prior_session_id, codex, false, std::nullopt);
  if (!checked) {
    log_resume_refused(req.prior_session_id, checked.error());
    co_await queue_error(cx.out, req.id, resume_guard::full(checked.error()));
    co_return;
  }
  // The claim stays until the handler has put the session into the map.
  ConversationClaim claim = std::move(*checked);
  // Loaded after the check, so a settings change made during that wait is already respected.
  auto catalog = config::catalog_for_grants(*state.session_types->load(), cx.grants);
  co_await resume(cx, std::move(catalog), std::move(req));
}

asio::awaitable<void> resume_session_request(Context& cx, Request::ResumeSession req) {
  const auto& state = cx.state;
  std::optional<session::SessionHandle> handle;
  bool found = false;
  {
    auto lock = co_await state.sessions->mutex.lock();
    auto it = state.sessions->map.find(req.session_id);
    if (it != state.sessions->map.end()) {
      found = true;
      // Test and set in one step: of two requests for the same session, only the one that sees
      // false gets a handle. The other has found set but no handle and is told that a restart is
      // under way. While the flag is up, end_session refuses to kill the session.
      if (!it->second.cells->restarting.exchange(true)) handle = it->second;
    }
  }
  if (!found) {
    co_await queue_error(cx.out, req.id, "unknown session");
    co_return;
  }
  if (!handle) {
    co_await queue_error(cx.out, req.id, "that session is being restarted");
    co_return;
  }
  auto outcome = co_await resume_session(state, cx.grants, *handle);
  // Cleared on success and on refusal alike, and before the reply is queued, so a client that asks
  // again on seeing the answer is not turned away because of this attempt.
  handle->cells->restarting.store(false);
  if (outcome) {
    co_await reply_spawned(cx, req.id, *outcome);
    publish_change(state, cx.conn_no);
  } else {
    co_await queue_error(cx.out, req.id, std::move(outcome.error()));
    // A failed resume is announced too, with number 0.
    publish_change(state, 0);
  }
}

// Goes through its refusals before anything is signalled: switched off, stopping, open here,
// nobody found, unconfirmed, one of our own, busy. Only then is the outside process stopped and
// the conversation resumed.
asio::awaitable<void> grab_request(Context& cx, Request::Grab req) {
  auto& state = cx.state;
  if (!state.settings->take_over.load()) {
    co_await queue_error(cx.out, req.id, std::string(kTakeOverOff));
    co_return;
  }
  // spawn_on_bus would refuse a start now anyway, but by then the outside process would already
  // have been stopped for nothing.
  if (state.stop_gate.stopping()) {
    const NotStarted stopping{NotStarted::Kind::Stopping, {}};
    co_await queue_error(cx.out, req.id, stopping.to_string());
    co_return;
  }
  std::vector<LiveConversation> live;
  {
    auto lock = co_await state.sessions->mutex.lock();
    // Collected under the lock and judged after its release, so the lock is not held across the
    // replies and the pool jobs below.
    live = live_conversations(*state.sessions);
  }
  const auto agent = config::agent_of(*state.session_types->load(), req.session_type);
  const bool codex = agent && *agent == "codex";
  // Gives back the queueing as an awaitable, so a call without co_await would send nothing.
  auto refuse = [&](const take_over::GrabDenied& d) { return queue_error(cx.out, req.id, d.message()); };
  const std::optional<std::string> cwd = req.cwd.empty() ? std::nullopt : std::optional(req.cwd);
  if (owned_here(live, agent, req.prior_session_id, cwd)) {
    co_await refuse(take_over::GrabDenied::open_here());
    co_return;
  }
  Holder holder;
  {
    auto job = [claude = state.claude_home, codex_home = state.codex_home, prior = req.prior_session_id, codex] {
      return find_holder(claude, codex_home, prior, codex);
    };
    // When the job yields no result, the holder stays at Nothing and the grab is refused as if
    // nobody had the conversation.
    auto found = co_await state.pool->try_run(std::move(job));
    if (found) holder = std::move(*found);
  }
  if (holder.kind == Holder::Kind::Nothing) {
    co_await refuse(take_over::GrabDenied::nothing_running());
    co_return;
  }
  if (holder.kind == Holder::Kind::ClaudeUnconfirmed) {
    co_await refuse(take_over::GrabDenied::unconfirmed(holder.pid));
    co_return;
  }
  // A pid taken from an agent's record is signalled only when it is none of
  // our own: not the runner, its process group, or a session's program.
  bool ours = holder.pid < 2 || holder.pid > static_cast<std::uint32_t>(INT32_MAX) ||
              holder.pid == static_cast<std::uint32_t>(::getpid()) ||
              holder.pid == static_cast<std::uint32_t>(::getpgrp());
  // Taken only if the checks above passed, to compare the pid with each session's program. A pid
  // above INT32_MAX already counts as ours, because it would turn negative as a signed pid:
  // 4294967295 becomes -1, which kill() takes as every process it may signal.
  if (!ours) {
    auto lock = co_await state.sessions->mutex.lock();
    for (const auto& [id, h] : state.sessions->map)
      if (h.pid && *h.pid == holder.pid) ours = true;
  }
  if (ours) {
    co_await refuse(take_over::GrabDenied::unconfirmed(holder.pid));
    co_return;
  }
  // Only a known true refuses. For a Codex holder the value is empty, so the comparison is false
  // and the take-over goes on.
  if (holder.busy == true) {
    co_await refuse(take_over::GrabDenied::working(holder.pid));
    co_return;
  }
  // Starts out as a refusal, so that a job without a result counts as a process still running and
  // nothing is resumed beside it.
  std::expected<void, take_over::GrabDenied> stopped = std::unexpected(take_over::GrabDenied::still_running(holder.pid));
  {
    // Runs on the pool because it waits for the process to end, which would hold up the
    // connection's own thread.
    auto job = [pid = holder.pid] { return take_over::stop_and_wait(pid); };
    auto done = co_await state.pool->try_run(std::move(job));
    if (done) stopped = std::move(*done);
  }
  if (!stopped) {
    co_await refuse(stopped.error());
    co_return;
  }
  auto catalog = config::catalog_for_grants(*state.session_types->load(), cx.grants);
  // Keeps the grab's id, so the `spawned` or `error` that `resume` queues answers the grab. An
  // error from here on comes after the outside process has ended.
  Request::Resume resume_req{req.id, req.session_type, req.prior_session_id, req.cwd, req.actor};
  co_await resume(cx, std::move(catalog), std::move(resume_req));
}

}  // namespace ombrel_runner::ws::conn
