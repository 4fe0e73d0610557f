/*
 * Each request here ends in a reply queued on its connection, with `restore_one` and `fork` doing
 * the work that leads to it. A restore takes its entries out of the restorable list through a
 * claim, passes the resume check, resolves the launch on the blocking pool, spawns, and only then
 * enters the sessions map through `finish_start`. The outcome variant decides what becomes of the
 * entry: finished when the conversation is running here, put back with a text when it was refused
 * or failed. The conversation claim has to outlive `finish_start`, while the list claim is
 * released last. A fork skips the resume check, because it starts under a fresh id.
 */
#include "runner/ws/requests/restore.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "common/uuid.hpp"
#include "common/debug_form.hpp"
#include "runner/log.hpp"
#include "runner/launch/restore_claim.hpp"
#include "runner/launch/resume_guard.hpp"
#include "runner/transfer/root.hpp"
#include "runner/ws/conn.hpp"
#include "runner/ws/lists.hpp"

namespace debug = ombrel_config_common::debug;

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
using ombrel_proto::Reply;
using ombrel_proto::Request;
using ombrel_proto::SessionId;

namespace {

bool contains(const std::vector<SessionId>& ids, const SessionId& id) { return std::ranges::find(ids, id) != ids.end(); }

}  // namespace

asio::awaitable<RestoreOutcome> restore_one(const state::RunnerState& state, restore::PersistedSession record,
                                            std::vector<config::SessionTypeDef> catalog,
                                            std::optional<std::string> default_cwd, bool anyway) {
  // Nothing else may run the conversation.
  const bool codex = record.agent ? *record.agent == "codex" : record.session_type == "codex";
  // The agent stored in the record decides whether the Codex holder is looked up too; a record
  // without one falls back to its session type. No session is left out of the check, so one that
  // still holds `prior` refuses the restore.
  auto checked = co_await resume_refusal(state, record.prior, codex, anyway, std::nullopt);
  if (!checked) {
    log::warn(kConnTarget, "restore skipped: that session is already running",
              {{"prior", record.prior}, {"cwd", record.cwd}, {"block", debug::shown(checked.error())}});
    co_return RestoreRefused{std::move(checked.error())};
  }
  // From here each early return destroys this claim, which frees the conversation for the next
  // attempt.
  ConversationClaim conversation = std::move(*checked);

  // The old session never returns under its id: its uploads go.
  transfer::remove_session_dir(state.transfer, record.session_id);

  // The launch that continues the conversation, never a fresh one.
  auto job = [catalog = std::move(catalog), type = record.session_type, prior = record.prior, cwd = record.cwd,
              params = record.params, default_cwd] {
    return resolve_same_again(catalog, type, prior, cwd, params, default_cwd);
  };
  // Resolving asks the file system for the folder, so it runs on the pool. The job owns copies of
  // what it reads and does not depend on `record` while it runs.
  auto relaunch = co_await state.pool->run(std::move(job));
  if (!relaunch) {
    const std::string text = relaunch.error().message();
    log::warn(kConnTarget, "restore resolve failed", {{"cwd", record.cwd}, {"error", text}});
    co_return RestoreFailed{text};
  }

  // The start, with the alert the session kept.
  session::StartOptions options;
  // The launch continues an existing conversation, so the session starts with the resume window as
  // its starting period, as a fork that keeps its history does.
  options.starting_period = session::kResumeWindow;
  options.alert_since = record.alert_since;
  options.alert_quiet = record.alert_quiet;
  auto started = co_await spawn_on_bus(relaunch->launch, record.session_type, options, state);
  if (!started) {
    // Stopping is told apart from other failures because it would hit the following entries too:
    // the batch request breaks off on it, while a RestoreFailed concerns this entry alone.
    if (started.error().kind == NotStarted::Kind::Stopping) co_return RestoreStopping{};
    const std::string text = started.error().to_string();
    log::warn(kConnTarget, "restore spawn failed", {{"cwd", record.cwd}, {"error", text}});
    co_return RestoreFailed{text};
  }

  // The new handle, before anyone else sees it.
  auto& h = started->handle;
  h.session_type = record.session_type;
  h.conversation = record.prior;
  h.further_text = relaunch->label;
  h.params = record.params;
  // An empty user name means that none was given, and the rename is skipped rather than setting an
  // empty one.
  if (!record.user_name.empty()) co_await h.rename(record.user_name);
  h.set_compact_at(record.compact_at.has_value(), record.compact_at.value_or(0));
  // The optional setting becomes three values: true is 1, false is 0, and a record that has no
  // setting gives 2.
  h.set_mail(record.mail ? (*record.mail ? 1 : 0) : 2);
  // The conversation claim travels with the started session, since the session is not in the map
  // yet and would otherwise be unheld until the caller's `finish_start`.
  co_return RestoreStarted{std::move(*started), std::move(conversation)};
}

asio::awaitable<std::expected<session::SessionId, std::string>> fork(const state::RunnerState& state,
                                                                    const config::Grants& grants, std::string type_id,
                                                                    std::string prior, std::string cwd) {
  // The new conversation, recorded when the type's fork names it.
  const std::string fresh = ombrel_config_common::Uuid::v7().to_string();
  // This snapshot serves both the look at the fork arguments and the catalog below, so both see
  // the same types even if the configuration is replaced meanwhile.
  const auto types = state.session_types->load();
  bool records_fresh = false;
  if (const auto t = std::ranges::find_if(*types, [&](const config::SessionTypeDef& d) { return d.id == type_id; });
      t != types->end() && t->fork_args) {
    // One argument containing the placeholder is enough, also inside a longer text:
    // "--id={session_id}" counts just as "{session_id}" does.
    records_fresh = std::ranges::any_of(
        *t->fork_args, [](const std::string& a) { return a.find("{session_id}") != std::string::npos; });
  }
  // The launch.
  auto catalog = config::catalog_for_grants(*types, grants);
  auto job = [catalog = std::move(catalog), type_id, prior, fresh, cwd] {
    return spawn_resolve::resolve_fork(catalog, type_id, prior, fresh, cwd);
  };
  auto launch = co_await state.pool->run(std::move(job));
  if (!launch) co_return std::unexpected(launch.error().message());
  // The start.
  session::StartOptions options;
  // Only a launch that keeps the history gets the resume window; any other keeps the default
  // starting period.
  if (launch->keeps_history) options.starting_period = session::kResumeWindow;
  auto started = co_await spawn_on_bus(std::move(*launch), type_id, options, state);
  if (!started) co_return std::unexpected(started.error().to_string());
  // Into the map.
  started->handle.session_type = type_id;
  // Without the placeholder the program is not told the fresh id, so recording it would name a
  // conversation that the session does not have. Such a session carries none, and
  // `held_conversations` passes over it.
  started->handle.conversation = records_fresh ? std::optional(fresh) : std::nullopt;
  co_return co_await finish_start(state, std::move(*started));
}

asio::awaitable<void> fork_request(Context& cx, Request::Fork req) {
  auto outcome = co_await fork(cx.state, cx.grants, req.session_type, req.prior_session_id, req.cwd);
  if (!outcome) {
    co_await queue_error(cx.out, req.id, std::move(outcome.error()));
    co_return;
  }
  const Reply reply = Reply::Spawned{req.id, *outcome};
  co_await queue_reply(cx.out, reply);
  // Reached only after a successful fork; a failed one changed nothing that others would have to
  // hear about.
  publish_change(cx.state, cx.conn_no);
}

namespace {

asio::awaitable<void> send_restorable_push(Context& cx) {
  // The push uses id 0 instead of the request's id, because the request is answered by a reply of
  // its own.
  Message frame = co_await restorable_frame(cx.state, 0);
  co_await cx.out.send_frame(std::move(frame));
}

}  // namespace

asio::awaitable<void> restore_sessions_request(Context& cx, Request::RestoreSessions req) {
  auto& state = cx.state;
  auto catalog = config::catalog_for_grants(*state.session_types->load(), cx.grants);
  std::vector<SessionId> ids;
  for (const auto& id : req.session_ids)
    if (!contains(ids, id)) ids.push_back(id);
  const auto list = restore::ListRef::of(state.restorable);
  // A request that names no sessions takes this way; it still gets the Ok reply, the change notice
  // and the new list below.
  if (ids.empty()) co_await restore::forget_unclaimed(list);
  restore::Claim claimed = co_await restore::claim(list, ids);
  const auto default_cwd = default_cwd_text(state);

  std::uint32_t restored = 0, refused = 0;
  std::optional<std::string> stops;
  for (const auto& entry : claimed.entries()) {
    const SessionId id = entry.session_id;
    // `anyway` is false for the whole batch: going past an Elsewhere block is a decision about one
    // conversation and is offered only by `restore_session`. The catalog is copied for each entry
    // because later ones need it again.
    auto outcome = co_await restore_one(state, entry, catalog, default_cwd, false);
    if (auto* s = std::get_if<RestoreStarted>(&outcome)) {
      auto finished = co_await finish_start(state, std::move(s->started));
      // Released only after `finish_start`: by then the session is in the map and holds the
      // conversation itself, or the start has failed. Earlier, a second check could pass in
      // between.
      s->conversation.release();
      if (!finished) {
        stops = std::move(finished.error());
        break;
      }
      co_await claimed.finish(id);
      ++restored;
    } else if (std::holds_alternative<RestoreStopping>(outcome)) {
      stops = NotStarted{NotStarted::Kind::Stopping, {}}.to_string();
      break;
    } else if (auto* r = std::get_if<RestoreRefused>(&outcome)) {
      if (r->block.kind == resume_guard::ResumeBlock::Kind::Owned) {
        // Owned means the runner already has this conversation, so there is nothing left to
        // restore and the entry goes. It counts neither as restored nor as refused.
        co_await claimed.finish(id);
      } else {
        auto refusal = restore::Refusal::from(r->block, resume_guard::message(r->block));
        co_await claimed.put_back(id, std::move(refusal.message), std::move(refusal.detail), refusal.resume_anyway);
        ++refused;
      }
    } else {
      auto& f = std::get<RestoreFailed>(outcome);
      co_await claimed.put_back(id, std::move(f.text), std::nullopt, false);
      ++refused;
    }
  }
  log::info(kConnTarget, "restore complete",
            {{"restored", restored}, {"refused", refused}, {"stops", debug::shown(stops)}});
  // An early stop answers with an error even when some entries came back. With three entries and a
  // stop at the second, the first stays restored, the third is not tried, and the reply carries
  // the stop's text. Refusals alone still give Ok.
  if (stops) {
    co_await queue_error(cx.out, req.id, *stops);
  } else {
    const Reply ok = Reply::Ok{req.id};
    co_await queue_reply(cx.out, ok);
  }
  publish_change(state, cx.conn_no);
  co_await send_restorable_push(cx);
  co_await claimed.release_now();
}

asio::awaitable<void> restore_session_request(Context& cx, Request::RestoreSession req) {
  auto& state = cx.state;
  auto catalog = config::catalog_for_grants(*state.session_types->load(), cx.grants);
  const auto list = restore::ListRef::of(state.restorable);
  std::vector<SessionId> one{req.session_id};
  restore::Claim claimed = co_await restore::claim(list, std::move(one));
  // Nothing could be claimed: either the entry is still listed, so another request is working on
  // it, or it is gone. The two cases get different texts.
  if (claimed.empty()) {
    const bool present = co_await restore::listed(list, req.session_id);
    std::string text(present ? restore::kAlreadyRestoring : restore::kNothingToRestore);
    co_await queue_error(cx.out, req.id, std::move(text));
    co_return;
  }
  // A copy of the entry, which is still read after `finish`, for instance by the log of a
  // dismissal.
  const restore::PersistedSession entry = claimed.entries().front();
  using Mode = ombrel_proto::RestoreMode;
  switch (req.mode) {
    case Mode::Resume:
    case Mode::Anyway: {
      auto outcome = co_await restore_one(state, entry, std::move(catalog), default_cwd_text(state),
                                          req.mode == Mode::Anyway);
      if (auto* s = std::get_if<RestoreStarted>(&outcome)) {
        auto finished = co_await finish_start(state, std::move(s->started));
        s->conversation.release();
        if (!finished) {
          // The entry is neither finished nor put back here, as no refusal text belongs to it; the
          // claim is released at the end.
          co_await queue_error(cx.out, req.id, std::move(finished.error()));
        } else {
          co_await claimed.finish(entry.session_id);
          const Reply reply = Reply::Spawned{req.id, *finished};
          co_await queue_reply(cx.out, reply);
        }
      } else if (std::holds_alternative<RestoreStopping>(outcome)) {
        const NotStarted stopping{NotStarted::Kind::Stopping, {}};
        co_await queue_error(cx.out, req.id, stopping.to_string());
      } else if (auto* r = std::get_if<RestoreRefused>(&outcome)) {
        std::string text = resume_guard::message(r->block);
        // An Owned block removes the entry as in the batch, but this request asked for one session
        // and did not get it, so the reply is still an error.
        if (r->block.kind == resume_guard::ResumeBlock::Kind::Owned) {
          co_await claimed.finish(entry.session_id);
        } else {
          auto refusal = restore::Refusal::from(r->block, text);
          co_await claimed.put_back(entry.session_id, std::move(refusal.message), std::move(refusal.detail),
                                    refusal.resume_anyway);
        }
        co_await queue_error(cx.out, req.id, std::move(text));
      } else {
        std::string text = std::get<RestoreFailed>(outcome).text;
        // The text is copied into the entry first and moved into the reply afterwards; the other
        // order would store an emptied string.
        co_await claimed.put_back(entry.session_id, text, std::nullopt, false);
        co_await queue_error(cx.out, req.id, std::move(text));
      }
      publish_change(state, cx.conn_no);
      co_await send_restorable_push(cx);
      break;
    }
    case Mode::Fork: {
      // A fork leaves the entry unfinished, because the original conversation can still be
      // restored later. The list stays as it was, so no push follows.
      auto outcome = co_await fork(state, cx.grants, entry.session_type, entry.prior, entry.cwd);
      if (outcome) {
        const Reply reply = Reply::Spawned{req.id, *outcome};
        co_await queue_reply(cx.out, reply);
      } else {
        co_await queue_error(cx.out, req.id, std::move(outcome.error()));
      }
      publish_change(state, cx.conn_no);
      break;
    }
    case Mode::Dismiss: {
      // Dismissing finishes the entry without starting anything, the same call that a successful
      // restore makes.
      co_await claimed.finish(entry.session_id);
      log::info(kConnTarget, "restorable entry dismissed", {{"prior", entry.prior}, {"cwd", entry.cwd}});
      const Reply ok = Reply::Ok{req.id};
      co_await queue_reply(cx.out, ok);
      publish_change(state, cx.conn_no);
      co_await send_restorable_push(cx);
      break;
    }
  }
  co_await claimed.release_now();
}

}  // namespace ombrel_runner::ws::conn
