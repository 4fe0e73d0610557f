/*
 * Carries out the session requests that the dispatcher runs inline, each taking the connection's
 * Context and its request and answering through cx.out. Handlers that send a session a command
 * work on a copied handle, taken from the sessions map by look_up or kept in cx.views since
 * attach. Those that read or set something on the map's own entry do so in a short locked block,
 * note the result in locals, and reply after the block. Refusals return early, so a change notice
 * follows only a request that was carried out.
 */
#include "runner/ws/views.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "common/base64.hpp"
#include "proto/frame.hpp"
#include "runner/graphics/picture_replay.hpp"
#include "runner/log.hpp"
#include "runner/plugins/plugins.hpp"
#include "runner/ws/lists.hpp"
#include "runner/ws/requests/start.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
using ombrel_proto::Reply;

namespace {

constexpr std::string_view kUnknownSession = "unknown session";
constexpr std::string_view kNoSuchSession = "no such session";
constexpr std::string_view kBeingRestarted = "that session is being restarted";

asio::awaitable<void> ok(Context& cx, std::uint64_t id) {
  const Reply reply = Reply::Ok{id};
  co_await queue_reply(cx.out, reply);
}

asio::awaitable<void> refuse(Context& cx, std::uint64_t id, std::string_view message) {
  co_await queue_error(cx.out, id, std::string(message));
}

// A copy of the live session's handle, the lock released: a command is
// never sent while the sessions map is locked, since a send may wait for
// room in the session's queue and every list, spawn and attach needs the
// lock.
asio::awaitable<std::optional<session::SessionHandle>> look_up(const state::RunnerState& state,
                                                               const session::SessionId& id) {
  auto lock = co_await state.sessions->mutex.lock();
  auto it = state.sessions->map.find(id);
  if (it == state.sessions->map.end()) co_return std::nullopt;
  // The returned copy is built before the guard is destroyed, so the entry is still locked while
  // it is read.
  co_return it->second;
}

}  // namespace

// The first definition with this id decides; later ones with the same id are not looked at.
bool type_keeps_history(const std::vector<config::SessionTypeDef>& types, std::string_view type_id) {
  for (const auto& t : types) {
    if (t.id == type_id) return config::has_own_session_history(t);
  }
  return false;
}

// Steps over one lead byte and its continuation bytes (10xxxxxx) per count, so a cut never splits
// a character. For "aéb" (61 C3 A9 62) and max 2, i goes 0, 1, 3; the count is then 2 and the
// first 3 bytes, "aé", are returned. A text of max characters or fewer comes back whole.
std::string first_chars(std::string_view text, std::size_t max) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (count == max) return std::string(text.substr(0, i));
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text);
}

// Works by measuring: the views are taken out, the rest of the reply is written once to learn its
// size, and the list is put back as far as the remaining bytes allow. Every other member must be
// set before the call, or the measured size is too small.
Reply::Attached fit_attached(Reply::Attached reply) {
  std::vector<ombrel_proto::ViewInfo> views = std::move(reply.present);
  // A moved-from vector has no promised content, so it is emptied before the reply is measured.
  reply.present.clear();
  // The kind byte and the reply with an empty list; the list's entries get
  // what is left of the frame.
  const std::size_t bare = 1 + ombrel_proto::reply_text(Reply(reply)).size();
  // The sizes are unsigned: without the test, a bare reply larger than FRAME_MAX would wrap around
  // to a huge room instead of 0.
  const std::size_t room = bare < ombrel_proto::FRAME_MAX ? ombrel_proto::FRAME_MAX - bare : 0;
  // Counted before the list is moved away, to tell below whether entries were left out.
  const std::size_t all = views.size();
  reply.present = session::views_that_fit(std::move(views), room, reply.view_id);
  if (reply.present.size() < all)
    log::debug(kConnTarget, "attach: the reply leaves out views that do not fit one frame",
               {{"left_out", all - reply.present.size()}, {"sent", reply.present.size()}});
  return reply;
}

// Registers a new view with the session, files it in cx.views, queues the reply with the screen,
// and only then lets the view's output flow. A refusal on the way leaves neither a map entry nor a
// stream in cx, since both are added after the session has answered.
asio::awaitable<void> attach(Context& cx, Request::Attach req) {
  // The session, its handle copied and the lock released.
  auto found = co_await look_up(cx.state, req.session_id);
  if (!found) {
    co_await refuse(cx, req.id, kUnknownSession);
    co_return;
  }
  const session::SessionHandle handle = std::move(*found);

  // The view's queue and the size to start from.
  auto [queue, stream] = make_view_queue();
  const bool browser = req.kind == ombrel_proto::ViewKind::Browser;
  std::optional<ViewQueue> replay_queue;
  // Taken before the queue is moved into the command below; the picture replay later asks this
  // copy whether the view is gone.
  if (browser) replay_queue = queue;
  // A session that gives no size is taken as 80 columns by 24 rows.
  const session::Size size = (co_await handle.size()).value_or(session::Size{80, 24});

  // Registered with the session.
  session::cmd::Attach command;
  command.since = req.since_seq;
  command.client_load = req.client_load;
  command.label = req.label;
  command.client_tab = req.client_tab;
  command.queue = std::move(queue);
  command.size = size;
  command.kind = req.kind;
  command.access = req.access;
  // 1 when the request names a sequence to go on from, 0 when it does not.
  command.mode = req.since_seq ? 1 : 0;
  auto answer = co_await handle.attach(std::move(command));
  if (!answer) {
    co_await refuse(cx, req.id, "attach failed");
    co_return;
  }

  // Into the connection's map.
  cx.views.insert_or_assign(answer->view_id, AttachedView{handle, req.session_id});

  // The reply.
  Reply::Attached reply;
  reply.id = req.id;
  reply.view_id = answer->view_id;
  reply.base_seq = answer->base_seq;
  reply.next_seq = answer->next_seq;
  reply.effective_size = session::wire_size(answer->effective_size);
  reply.present = std::move(answer->views);
  reply.cursor_visible = answer->cursor_visible;
  reply.snapshot_b64 = ombrel_config_common::base64_encode(std::string_view(answer->snapshot));
  // Fitted last, once the snapshot and the other members are in place, because their size decides
  // how many views go along.
  const Reply wrapped(fit_attached(std::move(reply)));
  co_await queue_reply(cx.out, wrapped);
  // The view's output goes to the writer once the reply is queued, so the
  // reply goes out first.
  cx.streams.add(answer->view_id, std::move(stream));

  // A browser view that starts from a whole screen gets the session's
  // kept pictures replayed, in a task of its own.
  if (browser && (!req.since_seq || answer->gap)) {
    // The replay task can outlive this handler, so its outlet holds copies of the sender and the
    // length function, not references to cx.
    OutboundSender out = cx.out;
    picture_replay::Outlet outlet;
    outlet.send = [out](std::string frame) mutable -> asio::awaitable<bool> { return out.send_frame(std::move(frame)); };
    // Without a length function the queue is reported as empty.
    outlet.length = cx.out_length ? cx.out_length : [] { return std::size_t{0}; };
    outlet.closed = [out] { return out.is_closed(); };
    // Lets the replay notice that its own view has closed, apart from the closing of the whole
    // connection that the outlet reports.
    picture_replay::ViewGone gone = [q = *replay_queue] { return q.is_closed(); };
    const auto executor = co_await asio::this_coro::executor;
    picture_replay::spawn_replay(executor, std::move(outlet), std::move(gone), req.session_id);
  }
}

// An id that is not in the map is answered ok too, so detaching the same view twice is no error.
asio::awaitable<void> detach(Context& cx, Request::Detach req) {
  auto it = cx.views.find(req.view_id);
  if (it != cx.views.end()) {
    // Moved out first, since erasing the entry destroys its handle, which the detach command still
    // needs.
    const session::SessionHandle handle = std::move(it->second.handle);
    cx.views.erase(it);
    co_await handle.detach(req.view_id);
    // The stream goes only after the detach command has been awaited.
    cx.streams.remove(req.view_id);
  }
  co_await ok(cx, req.id);
}

asio::awaitable<void> claim_size(Context& cx, Request::ClaimSize req) {
  // The pair holds the session's handle and the value its claim_size takes. A view that does not
  // resolve gets no command, yet the reply is still ok.
  if (auto found = resolve_view(cx.views, req.session_id, req.view_id)) co_await found->first.claim_size(found->second);
  co_await ok(cx, req.id);
}

// This handler and the two after it answer ok even when the session is no longer in the map; the
// command is then left out.
asio::awaitable<void> seen(Context& cx, Request::Seen req) {
  if (auto handle = co_await look_up(cx.state, req.session_id)) co_await handle->seen();
  co_await ok(cx, req.id);
}

asio::awaitable<void> redraw(Context& cx, Request::Redraw req) {
  if (auto handle = co_await look_up(cx.state, req.session_id)) co_await handle->redraw();
  co_await ok(cx, req.id);
}

asio::awaitable<void> mute(Context& cx, Request::Mute req) {
  if (auto handle = co_await look_up(cx.state, req.session_id)) co_await handle->mute(req.on);
  co_await ok(cx, req.id);
}

asio::awaitable<void> kill(Context& cx, Request::Kill req) {
  // Only a session in the middle of a restart is refused; any other outcome counts as done.
  const EndOutcome outcome = co_await end_session(cx.state, req.session_id);
  if (outcome == EndOutcome::Restarting) {
    co_await refuse(cx, req.id, kBeingRestarted);
    co_return;
  }
  co_await ok(cx, req.id);
  co_await queue_sessions(cx.state, cx.out, 0, mail_default(cx.state));
  // Passes this connection's number, where the other handlers here pass 0; this connection has
  // already had a list queued just above.
  publish_change(cx.state, cx.conn_no);
}

// Looks the session up twice: first under the lock to read its type, then through look_up for a
// copy, so that the rename is sent unlocked. A session that ends between the two gets no command,
// and the answer is still ok.
asio::awaitable<void> rename_session(Context& cx, Request::RenameSession req) {
  const auto types = cx.state.session_types->load();
  bool found = false;
  bool keeps = false;
  {
    auto lock = co_await cx.state.sessions->mutex.lock();
    auto it = cx.state.sessions->map.find(req.session_id);
    if (it != cx.state.sessions->map.end()) {
      found = true;
      keeps = type_keeps_history(*types, it->second.session_type);
    }
  }
  if (!found) {
    co_await refuse(cx, req.id, kNoSuchSession);
    co_return;
  }
  if (keeps) {
    co_await refuse(cx, req.id, "this session's name belongs to its agent");
    co_return;
  }
  // Longer names are cut, not refused: of 250 characters the first 200 are kept.
  std::string name = first_chars(req.name, kNameMaxChars);
  if (auto handle = co_await look_up(cx.state, req.session_id)) co_await handle->rename(std::move(name));
  co_await ok(cx, req.id);
}

asio::awaitable<void> set_compact_at(Context& cx, Request::SetCompactAt req) {
  // 0 and 99 pass and 100 is refused; a request without a percentage skips the test and is sent on
  // as it is.
  if (req.percent && *req.percent >= 100) {
    const std::string message = fmt::format("a threshold is 0 to 99 percent, not {}", *req.percent);
    co_await refuse(cx, req.id, message);
    co_return;
  }
  // Three answers: 2 for a session that is not known, 0 for a type without a threshold, and
  // anything else goes on.
  const std::uint8_t takes = co_await type_takes_compact_at(cx.state, req.session_id);
  if (takes == 2) {
    co_await refuse(cx, req.id, kUnknownSession);
    co_return;
  }
  if (takes == 0) {
    co_await refuse(cx, req.id, "the session's type takes no compaction threshold");
    co_return;
  }
  if (!cx.links) {
    co_await refuse(cx, req.id, "the session has no link to its plugin");
    co_return;
  }
  auto sent = co_await cx.links->send_compact_at(*cx.state.sessions, req.session_id, req.percent);
  if (!sent) {
    co_await refuse(cx, req.id, sent.error());
    co_return;
  }
  co_await ok(cx, req.id);
  publish_change(cx.state, 0);
}

asio::awaitable<void> put_off_restart(Context& cx, Request::PutOffRestart req) {
  // The plugins switched on now; none without a plugin manager. The put-off
  // holds for this set: the restart's verdict compares it with the set on
  // at each look, and a change of the set plans the restart again.
  std::vector<std::string> plugins_on = cx.state.plugins ? cx.state.plugins->on() : std::vector<std::string>{};
  // Notes the refusal so that it is sent after the lock is released, as queueing may wait for
  // room. The view refers to constants that live as long as the program.
  std::string_view refusal;
  {
    auto lock = co_await cx.state.sessions->mutex.lock();
    auto it = cx.state.sessions->map.find(req.session_id);
    if (it == cx.state.sessions->map.end()) {
      refusal = kUnknownSession;
    } else if (it->second.cells->restarting.load()) {
      refusal = kBeingRestarted;
    } else {
      // Set on the map's own entry, not on a copy, and under the same lock as the restart test, so
      // the session cannot leave the map between the two.
      it->second.put_restart_off(std::move(plugins_on));
    }
  }
  if (!refusal.empty()) {
    co_await refuse(cx, req.id, refusal);
    co_return;
  }
  co_await ok(cx, req.id);
  publish_change(cx.state, 0);
}

asio::awaitable<void> set_session_mail(Context& cx, Request::SetSessionMail req) {
  // The session id is parsed from the request here; a malformed one is refused with the parser's
  // own text before the lock is taken.
  auto id = req.session();
  if (!id) {
    co_await refuse(cx, req.id, id.error().message);
    co_return;
  }
  bool found = false;
  {
    auto lock = co_await cx.state.sessions->mutex.lock();
    auto it = cx.state.sessions->map.find(*id);
    if (it != cx.state.sessions->map.end()) {
      found = true;
      // Three states in one number: true gives 1, false gives 0, and a request without the field
      // gives 2.
      it->second.set_mail(req.enabled ? (*req.enabled ? 1 : 0) : 2);
    }
  }
  if (!found) {
    co_await refuse(cx, req.id, kNoSuchSession);
    co_return;
  }
  co_await ok(cx, req.id);
  publish_change(cx.state, 0);
}

}  // namespace ombrel_runner::ws::conn
