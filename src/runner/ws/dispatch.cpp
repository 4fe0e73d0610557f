/*
 * Answers one client request by looking up its kind in a table of rows, where each row says
 * whether the bus must exist, which right is needed and which handler runs. `handle_control` makes
 * both checks before the handler is called, so the handlers in this file do not check the table's
 * rights again. Short requests are answered while the connection waits; folder and picture
 * requests gather what they need from the connection and then hand over to a task on the same
 * executor. Replies built here go through `queue_reply`, which keeps an oversized one from being
 * queued. The table is indexed by the numeric request kind, so its order must follow the enum
 * exactly.
 */
#include "runner/ws/dispatch.hpp"

#include <array>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "runner/browse/config.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/ws/requests/browse_handlers.hpp"
#include "runner/ws/requests/folders.hpp"
#include "runner/ws/bus_answers.hpp"
#include "runner/ws/lists.hpp"
#include "runner/ws/requests/picture.hpp"
#include "runner/ws/requests/restart.hpp"
#include "runner/ws/requests/restore.hpp"
#include "runner/ws/requests/settings_reply.hpp"
#include "runner/ws/requests/start.hpp"
#include "runner/ws/requests/start_requests.hpp"
#include "runner/ws/requests/uploads.hpp"
#include "runner/ws/views.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
using ombrel_proto::Reply;
using ombrel_proto::Request;
using ombrel_proto::RequestKind;

namespace {

// The right a request needs.
enum class Grant : std::uint8_t {
  None,
  SetBrowseRoots,
  SystemBrowse,
  ManageTypes,
  PickProgram,
  SshTerminal,
  ManageBus,
  ManageBusToAlways,  // only for the decisions "always_allow" and "always_deny"
};

// Tells whether the connection's rights cover a row's need. The request itself matters for one
// case only, the ask decision, where the right depends on what was decided and not just on the
// kind.
bool holds(const config::Grants& g, Grant need, const Request& r) {
  switch (need) {
    case Grant::None: return true;
    case Grant::SetBrowseRoots: return g.can_set_browse_roots;
    case Grant::SystemBrowse: return g.can_system_browse;
    case Grant::ManageTypes: return g.can_manage_types;
    case Grant::PickProgram: return g.can_pick_program;
    case Grant::SshTerminal: return g.can_ssh_terminal;
    case Grant::ManageBus: return g.can_manage_bus;
    case Grant::ManageBusToAlways: {
      // `std::get` throws when the request holds another kind, so this grant may stand only in the
      // `bus_ask_decide` row.
      const auto& d = std::get<Request::BusAskDecide>(r.value).decision;
      const bool always = d == ombrel_proto::AskDecision::AlwaysAllow || d == ombrel_proto::AskDecision::AlwaysDeny;
      // A decision that is not one of the two lasting ones passes without the right. With
      // `can_manage_bus` false, `AlwaysDeny` gives `!true || false`, a refusal, while any other
      // decision gives `!false`, which passes.
      return !always || g.can_manage_bus;
    }
  }
  // Reached only by a value outside the enumerators; it refuses, so an unknown need does not grant
  // anything.
  return false;
}

using Handler = asio::awaitable<void> (*)(Context&, Request&);

// Calls a handler that takes the request's own kind.
template <class T, asio::awaitable<void> (*F)(Context&, T)>
asio::awaitable<void> typed(Context& cx, Request& r) {
  // Not a coroutine itself: it moves the payload into the handler's by-value parameter and returns
  // the handler's awaitable. `std::get` throws if the row's type does not match the request's
  // kind, which is what a misplaced table row would lead to. After the call the request's payload
  // is moved from.
  return F(cx, std::move(std::get<T>(r.value)));
}

// A request whose handling is not part of this runner yet: answered like an
// op it does not know.
asio::awaitable<void> not_here(Context& cx, Request& r) {
  // Default handler of a `Row`, so a row that names no handler still sends the client an error
  // under its request id instead of leaving it waiting.
  std::string message = ombrel_proto::cannot_handle_message(r.op());
  co_await queue_error(cx.out, r.id(), std::move(message));
}

// --- inline rows --------------------------------------------------------------

asio::awaitable<void> list(Context& cx, Request::List req) {
  co_await queue_sessions(cx.state, cx.out, req.id, mail_default(cx.state));
}

asio::awaitable<void> list_session_types(Context& cx, Request::ListSessionTypes req) {
  Reply::SessionTypes reply;
  reply.id = req.id;
  // Rows are computed for this connection's grants, so two clients of one runner can be given
  // different lists.
  reply.types = session_type_rows(cx.state, cx.grants);
  const Reply wrapped(std::move(reply));
  co_await queue_reply(cx.out, wrapped);
}

asio::awaitable<void> list_recent(Context& cx, Request::ListRecent req) {
  Reply::Recent reply;
  reply.id = req.id;
  reply.recent = co_await recent_rows(cx.state, req.limit);
  const Reply wrapped(std::move(reply));
  co_await queue_reply(cx.out, wrapped);
}

asio::awaitable<void> spawn_request(Context& cx, Request::Spawn req) {
  // `req` stays in this coroutine's frame while the spawn runs, because its id is needed
  // afterwards for either answer: the spawned session on success, the error text otherwise.
  auto outcome = co_await spawn(cx, req);
  if (outcome) {
    const Reply reply = Reply::Spawned{req.id, *outcome};
    co_await queue_reply(cx.out, reply);
  } else {
    co_await queue_error(cx.out, req.id, std::move(outcome.error()));
  }
}

asio::awaitable<void> list_restorable(Context& cx, Request::ListRestorable req) {
  // The helper returns a finished frame with the id already in it, so it is queued directly and
  // not through `queue_reply`, which takes a `Reply`.
  Message frame = co_await restorable_frame(cx.state, req.id);
  co_await cx.out.send_frame(std::move(frame));
}

// The folder requests: the connection takes the folder's turn (and, for
// browse_dir, the session counts), then a task answers.
asio::awaitable<void> browse_dir_request(Context& cx, Request::BrowseDir req) {
  // Fetched first because this step can suspend; the folder's turn is taken only after it, so the
  // connection does not hold a turn while it waits for the counts.
  auto counts = co_await session_counts(*cx.state.sessions);
  // Taken here and not in the task: the connection handles one request at a time, so turns are
  // requested in the order the requests arrived, however the tasks are scheduled later. It must
  // also come before the call below, which moves `req.path` away.
  auto turn = listing_turn(req.path);
  const auto executor = co_await asio::this_coro::executor;
  // The task gets its own copy of the sender, since it can still be running after this handler has
  // returned. The browse configuration is loaded now, at the time of the request.
  browse_dir(executor, std::make_shared<OutboundSender>(cx.out), req.id, std::move(req.path), std::move(counts),
             cx.state.browse->load(), std::move(turn));
}

asio::awaitable<void> browse_system_request(Context& cx, Request::BrowseSystem req) {
  // Reads the path before it is moved into the call below. Unlike `browse_dir`, no browse
  // configuration or session counts are passed on; access rests on the `SystemBrowse` right in the
  // table.
  auto turn = listing_turn(req.path);
  const auto executor = co_await asio::this_coro::executor;
  browse_system(executor, std::make_shared<OutboundSender>(cx.out), req.id, std::move(req.path), req.include_files,
                std::move(turn));
}

asio::awaitable<void> make_dir_request(Context& cx, Request::MakeDir req) {
  // The turn is worked out from both the parent and the new name, so it has to be taken while
  // `req` still holds them.
  auto turn = make_dir_turn(req.parent, req.name);
  const auto executor = co_await asio::this_coro::executor;
  make_dir(executor, std::make_shared<OutboundSender>(cx.out), req.id, std::move(req.parent), std::move(req.name),
           cx.state.browse->load(), std::move(turn));
}

// The folder checks: a task answers.
asio::awaitable<void> list_dirs_request(Context& cx, Request::ListDirs req) {
  const auto executor = co_await asio::this_coro::executor;
  list_dirs(executor, cx.out, req.id, ombrel_claude_state::ClaudeHome{cx.state.claude_home}, cx.state.browse->load(),
            cx.state.pool);
}

asio::awaitable<void> check_dirs_request(Context& cx, Request::CheckDirs req) {
  const auto executor = co_await asio::this_coro::executor;
  check_dirs(executor, cx.out, req.id, std::move(req.dirs));
}

// Only a local connection may have a picture opened, and only one of a live
// session; a remote connection is refused without a look.
asio::awaitable<void> open_picture_source_request(Context& cx, Request::OpenPictureSource req) {
  // Stays false for a remote connection, which therefore does not touch the sessions mutex at all.
  bool allowed = false;
  if (cx.local) {
    // The guard lives only for this block, so the mutex is released before the task starts. The
    // result is true for this moment only: the session may end before the task runs.
    auto guard = co_await cx.state.sessions->mutex.lock();
    allowed = cx.state.sessions->map.contains(req.session_id);
  }
  const auto executor = co_await asio::this_coro::executor;
  // Started even when `allowed` is false, so that the refusal is answered from the same place as
  // the success.
  open_picture_source_task(executor, cx.out, req.id, std::move(req.sha256), req.session_id, allowed);
}

// One table entry. The defaults describe a request that needs neither bus nor right and is
// answered by `not_here`.
struct Row {
  // Set for kinds 19 to 31. `set_agent_connected` needs the `ManageBus` right but leaves this
  // false, so it reaches its handler even on a runner without a bus.
  bool bus = false;
  Grant grant = Grant::None;
  Handler handle = not_here;
};

// One row per request kind, in the order of the kinds.
constexpr std::array<Row, ombrel_proto::kRequestKinds> kRows = {{
    /*  0 list                 */ {false, Grant::None, typed<Request::List, list>},
    /*  1 list_session_types   */ {false, Grant::None, typed<Request::ListSessionTypes, list_session_types>},
    /*  2 list_recent          */ {false, Grant::None, typed<Request::ListRecent, list_recent>},
    /*  3 list_dirs            */ {false, Grant::None, typed<Request::ListDirs, list_dirs_request>},
    /*  4 spawn                */ {false, Grant::None, typed<Request::Spawn, spawn_request>},
    /*  5 spawn_with_params    */ {false, Grant::None, typed<Request::SpawnWithParams, spawn_with_params_request>},
    /*  6 resume               */ {false, Grant::None, typed<Request::Resume, resume_request>},
    /*  7 fork                 */ {false, Grant::None, typed<Request::Fork, fork_request>},
    /*  8 grab                 */ {false, Grant::None, typed<Request::Grab, grab_request>},
    /*  9 check_dirs           */ {false, Grant::None, typed<Request::CheckDirs, check_dirs_request>},
    /* 10 browse_dir           */ {false, Grant::None, typed<Request::BrowseDir, browse_dir_request>},
    /* 11 make_dir             */ {false, Grant::None, typed<Request::MakeDir, make_dir_request>},
    /* 12 kill                 */ {false, Grant::None, typed<Request::Kill, kill>},
    /* 13 resume_session       */ {false, Grant::None, typed<Request::ResumeSession, resume_session_request>},
    /* 14 restart              */ {false, Grant::None, typed<Request::Restart, restart_request>},
    /* 15 put_off_restart      */ {false, Grant::None, typed<Request::PutOffRestart, put_off_restart>},
    /* 16 mute                 */ {false, Grant::None, typed<Request::Mute, mute>},
    /* 17 rename_session       */ {false, Grant::None, typed<Request::RenameSession, rename_session>},
    /* 18 set_compact_at       */ {false, Grant::None, typed<Request::SetCompactAt, set_compact_at>},
    /* 19 bus_list             */ {true, Grant::None, typed<Request::BusList, bus_list_request>},
    /* 20 bus_cancel           */ {true, Grant::None, typed<Request::BusCancel, bus_cancel_request>},
    /* 21 bus_remove           */ {true, Grant::None, typed<Request::BusRemove, bus_remove_request>},
    /* 22 bus_ask_decide       */ {true, Grant::ManageBusToAlways, typed<Request::BusAskDecide, bus_ask_decide_request>},
    /* 23 bus_system           */ {true, Grant::None, typed<Request::BusSystem, bus_system_request>},
    /* 24 bus_rule_set         */ {true, Grant::ManageBus, typed<Request::BusRuleSet, bus_rule_set_request>},
    /* 25 bus_rule_remove      */ {true, Grant::ManageBus, typed<Request::BusRuleRemove, bus_rule_remove_request>},
    /* 26 bus_gates_set        */ {true, Grant::ManageBus, typed<Request::BusGatesSet, bus_gates_set_request>},
    /* 27 bus_mail_set         */ {true, Grant::ManageBus, typed<Request::BusMailSet, bus_mail_set_request>},
    /* 28 set_session_mail     */ {true, Grant::ManageBus, typed<Request::SetSessionMail, set_session_mail>},
    /* 29 bus_provider_add     */ {true, Grant::ManageBus, typed<Request::BusProviderAdd, bus_provider_add_request>},
    /* 30 bus_provider_renew   */ {true, Grant::ManageBus, typed<Request::BusProviderRenew, bus_provider_renew_request>},
    /* 31 bus_provider_remove  */ {true, Grant::ManageBus, typed<Request::BusProviderRemove, bus_provider_remove_request>},
    /* 32 attach               */ {false, Grant::None, typed<Request::Attach, attach>},
    /* 33 detach               */ {false, Grant::None, typed<Request::Detach, detach>},
    /* 34 claim_size           */ {false, Grant::None, typed<Request::ClaimSize, claim_size>},
    /* 35 seen                 */ {false, Grant::None, typed<Request::Seen, seen>},
    /* 36 redraw               */ {false, Grant::None, typed<Request::Redraw, redraw>},
    /* 37 open_picture_source  */ {false, Grant::None, typed<Request::OpenPictureSource, open_picture_source_request>},
    /* 38 list_restorable      */ {false, Grant::None, typed<Request::ListRestorable, list_restorable>},
    /* 39 restore_sessions     */ {false, Grant::None, typed<Request::RestoreSessions, restore_sessions_request>},
    /* 40 restore_session      */ {false, Grant::None, typed<Request::RestoreSession, restore_session_request>},
    /* 41 upload_begin         */ {false, Grant::None, typed<Request::UploadBegin, upload_begin>},
    /* 42 upload_end           */ {false, Grant::None, typed<Request::UploadEnd, upload_end>},
    /* 43 get_runner_settings  */ {false, Grant::None, typed<Request::GetRunnerSettings, get_runner_settings>},
    /* 44 browse_system        */ {false, Grant::SystemBrowse, typed<Request::BrowseSystem, browse_system_request>},
    /* 45 set_browse_roots     */ {false, Grant::SetBrowseRoots, typed<Request::SetBrowseRoots, set_browse_roots_request>},
    /* 46 upsert_session_type  */ {false, Grant::ManageTypes, typed<Request::UpsertSessionType, upsert_session_type_request>},
    /* 47 remove_session_type  */ {false, Grant::ManageTypes, typed<Request::RemoveSessionType, remove_session_type_request>},
    /* 48 set_session_type_enabled */ {false, Grant::None, typed<Request::SetSessionTypeEnabled, set_session_type_enabled_request>},
    /* 49 set_plugin_enabled   */ {false, Grant::None, typed<Request::SetPluginEnabled, set_plugin_enabled_request>},
    /* 50 set_agent_connected  */ {false, Grant::ManageBus, typed<Request::SetAgentConnected, set_agent_connected_request>},
    /* 51 add_program_type     */ {false, Grant::PickProgram, typed<Request::AddProgramType, add_program_type_request>},
}};

}  // namespace

// Only builds the refusal; the caller queues it. The text does not say which right was missing.
Reply admin_denied(std::uint64_t id) {
  return Reply::Error{id, "requires admin: use the owner/local client, or enable remote admin on the runner"};
}

// Measures the encoded frame, not the reply, and lets a frame of exactly `FRAME_MAX` bytes
// through.
asio::awaitable<bool> queue_reply(OutboundSender& out, const Reply& reply) {
  Message frame = reply_frame(reply);
  if (frame.size() > ombrel_proto::FRAME_MAX) {
    // Formatted before `frame` is overwritten, because it reports the size of the frame being
    // dropped.
    const std::string message = fmt::format("the answer to this request is too large to send ({} B > {} B)",
                                            frame.size(), ombrel_proto::FRAME_MAX);
    // Keeps the original id, so the client can still match the failure to its request.
    frame = reply_frame(Reply(Reply::Error{reply.id(), message}));
  }
  co_return co_await out.send_frame(std::move(frame));
}

// Goes through `queue_reply`, so an error text that is itself too long is replaced by the size
// error as well.
asio::awaitable<bool> queue_error(OutboundSender& out, std::uint64_t id, std::string message) {
  const Reply reply = Reply::Error{id, std::move(message)};
  co_return co_await queue_reply(out, reply);
}

void publish_change(const state::RunnerState& state, std::uint64_t value) {
  auto changes = state.changes;  // a handle: the send reaches the one channel
  changes.send(value);
}

std::vector<config::SessionTypeRow> session_type_rows(const state::RunnerState& state, const config::Grants& grants) {
  // Works on a catalog derived from the current session types, narrowed for the grants and then to
  // the runnable types, before any rows are made.
  auto types = state::retain_runnable_types(config::catalog_for_grants(*state.session_types->load(), grants));
  auto rows = config::session_type_catalog(types);
  // Read once before the loop, so all rows of one answer agree even if the setting changes
  // meanwhile.
  const bool take_over = state.settings->take_over.load();
  const bool links = state.links != nullptr;
  for (auto& row : rows) {
    // The two adjustments only clear flags: with take-over off, a grabbable row becomes not
    // grabbable, but with it on, a row that was not grabbable stays so. The same holds for
    // `takes_compact_at` and the plugin links.
    if (!take_over) row.grabbable = false;
    if (!links) row.takes_compact_at = false;
  }
  return rows;
}

asio::awaitable<void> handle_control(Context& cx, Request request) {
  // The kind is used as an index without a bounds check, so adding a request kind means adding its
  // row at the matching position. A row in the wrong place would apply another request's bus and
  // right checks.
  const Row& row = kRows[static_cast<std::size_t>(request.kind())];
  const std::uint64_t id = request.id();
  // Comes before the rights check: on a runner without a bus, a client lacking `can_manage_bus`
  // that sends `bus_rule_set` is told there is no bus, not that it needs admin.
  if (row.bus && !cx.state.bus) {
    co_await queue_error(cx.out, id, std::string(kNoBus));
    co_return;
  }
  if (!holds(cx.grants, row.grant, request)) {
    const Reply refusal = admin_denied(id);
    co_await queue_reply(cx.out, refusal);
    co_return;
  }
  // Awaited, so `request` and `cx`, which the handler takes by reference, outlive it. For requests
  // handed to a task, this returns once the task has been started, and the reply may follow later.
  co_await row.handle(cx, request);
}

}  // namespace ombrel_runner::ws::conn
