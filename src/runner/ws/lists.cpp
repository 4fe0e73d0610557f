/*
 * Builds the lists of live, restorable and recent sessions and sends them to a client, as the
 * answer to a request or as a push. For the live list each session handle is copied into a
 * SessionSnapshot, and a pool job turns the snapshots into rows with what the agents' files add,
 * so the slow reading works on copies. Pushes build their frames first, then call claim_generation
 * on the connection's mark, and send only if that succeeds. recent_push also shares one scan
 * through the bell's cache.
 */
#include "runner/ws/lists.hpp"

#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "runner/browse/config.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/host.hpp"
#include "runner/monitor/list_scans.hpp"
#include "runner/ws/requests/restorable.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
using ombrel_proto::Reply;

MailDefault mail_default(const state::RunnerState& state) {
  // The bus keeps the runner-wide switch; without a bus there is none.
  const auto mail = bus::mail_switch(state.bus.get());
  if (!mail) return MailDefault::Unset;
  return mail->default_on ? MailDefault::On : MailDefault::Off;
}

SessionSnapshot session_snapshot(const session::SessionHandle& h, MailDefault mail) {
  SessionSnapshot s;
  s.session_id = h.session_id;
  s.session_type = h.session_type;
  s.cwd = h.cwd;
  s.agent_name = h.agent_name();
  s.codex = h.agent == "codex";  // the session's agent, not the name it reported
  s.state = h.activity();
  s.title = h.title();
  s.user_name = h.user_name();
  s.conversation = h.conversation;
  s.target = h.further_text;
  // `ended` and `restarting` are each read once, so the fields worked out from them agree even if
  // the flags change meanwhile. With both set, the snapshot has `ended` false, `restarting` true,
  // no planned restart and `older_plugins` false.
  const bool ended = h.cells->ended.load();
  s.restarting = h.cells->restarting.load();
  s.starting = h.cells->starting.load();
  if (!ended && !s.restarting) {
    if (auto plan = h.restart_planned()) {
      // The pair is turned round to milliseconds first, text second. A negative time is held at 0,
      // since the unsigned cast would wrap -250 ms to a huge number.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(plan->second).count();
      s.restart_planned = std::make_pair(static_cast<std::uint64_t>(ms < 0 ? 0 : ms), plan->first);
    }
  }
  s.restarted_by_itself = h.restarted_by_itself();
  s.compacting = h.is_compacting();
  s.older_plugins = !ended && h.older_plugins != 0;
  s.mail = h.mail();
  s.compact_at = h.compact_at();
  s.started_at_ms = h.started_at_ms;
  s.ended = ended && !s.restarting;
  s.launch = h.context;
  // A number above INT32_MAX leaves the field unset, because the cast would make 2147483648
  // negative; the child's pid below is held to the same range.
  if (h.process_start_token && h.process_start_token->second <= INT32_MAX)
    s.agent_pid = static_cast<std::int32_t>(h.process_start_token->second);
  if (h.pid && *h.pid <= INT32_MAX) s.child_pid = static_cast<std::int32_t>(*h.pid);
  s.interrupted_at_ms = h.cells->last_interrupt.load();
  s.link_report = h.link_report();
  // A session's own switch wins over the runner-wide default; without a bus
  // nothing is off.
  if (mail != MailDefault::Unset) s.mail_off = bus::MailSwitch{mail == MailDefault::On}.off(h);
  return s;
}

std::vector<SessionSnapshot> session_snapshots(const session::Sessions& sessions, MailDefault mail) {
  std::vector<SessionSnapshot> out;
  out.reserve(sessions.map.size());
  for (const auto& [id, handle] : sessions.map) out.push_back(session_snapshot(handle, mail));
  return out;
}

std::vector<ListedSession> listed_sessions(std::vector<SessionSnapshot> snapshots,
                                           const std::filesystem::path& claude_home,
                                           const std::filesystem::path& codex_home) {
  std::vector<list_scans::ListingInput> inputs;
  inputs.reserve(snapshots.size());
  for (const auto& s : snapshots) {
    list_scans::ListingInput in;
    in.cwd = s.cwd;
    in.agent_session_id = s.conversation;
    in.is_codex = s.codex;
    in.ended = s.ended;
    in.published = s.state;
    in.published_title = s.title;
    in.user_name = s.user_name;
    in.launch = s.launch;
    in.agent_pid = s.agent_pid;
    in.child_pid = s.child_pid;
    // Zero leaves the field unset, so the scan does not take it for a real time.
    if (s.interrupted_at_ms > 0)
      in.interrupted_at = std::chrono::milliseconds(static_cast<std::int64_t>(s.interrupted_at_ms));
    in.link_report = s.link_report;
    inputs.push_back(std::move(in));
  }
  const auto agents = list_scans::listing_scan(inputs, ombrel_claude_state::ClaudeHome{claude_home},
                                               ombrel_codex_state::CodexHome{codex_home});
  std::vector<ListedSession> rows;
  rows.reserve(snapshots.size());
  // `agents` is read by index, so the scan must return one entry per input in the same order; a
  // dropped or moved entry would pair a session with another one's title and state.
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    auto& s = snapshots[i];
    const auto& agent = agents[i];
    ListedSession r;
    auto& row = r.row;
    row.session_id = s.session_id;
    row.cwd = s.cwd.value_or(std::string());
    row.title = agent.title;
    row.session_name = agent.session_name;
    // The cast goes by number, so the two enums must give each state the same value.
    row.state = static_cast<ombrel_proto::SessionActivity>(agent.state);
    row.owned = true;
    row.session_type = s.session_type;
    row.last_prompt = agent.last_prompt;
    row.agent_uuid = agent.agent_uuid;
    row.peer_ref = agent.peer_ref;
    row.peer_name = agent.peer_name;
    r.last_activity_ms = agent.last_active_ms;
    if (agent.fill) {
      auto ev = agent.fill->event(s.session_id, 0);
      if (auto* context = std::get_if<ombrel_proto::Event::Context>(&ev.value)) r.context = std::move(*context);
    }
    row.target = s.target;
    row.plugins_outdated = s.older_plugins;
    if (s.restart_planned) row.restart_planned = ombrel_proto::RestartPlan{s.restart_planned->first, s.restart_planned->second};
    if (s.restarted_by_itself)
      row.restarted_by_runner =
          ombrel_proto::RunnerRestart{static_cast<std::int64_t>(s.restarted_by_itself->first), s.restarted_by_itself->second};
    row.restarting = s.restarting;
    row.starting = s.starting;
    row.compacting = s.compacting;
    // 2 leaves the field empty, so unset stays apart from 0 (false) and 1 (true).
    if (s.mail != 2) row.mail = s.mail == 1;
    row.compact_at = s.compact_at;
    row.mail_off = s.mail_off;
    rows.push_back(std::move(r));
  }
  return rows;
}

namespace {

// A list reply that does not fit one frame is answered with an error reply
// naming why, never cut or sent oversize.
void fit_reply(Message& frame, std::uint64_t id) {
  if (frame.size() <= ombrel_proto::FRAME_MAX) return;
  const std::string message = fmt::format("the list is too large to send ({} B > {} B)", frame.size(),
                                          ombrel_proto::FRAME_MAX);
  frame = reply_frame(Reply(Reply::Error{id, message}));
}

}  // namespace

// Both callbacks hold copies of what they use, the mail default and the two home paths, so the
// pool job never reaches back into `state`. The coroutine itself does, so the caller must keep
// `state` alive until the frames are there.
asio::awaitable<std::vector<Message>> sessions_list(const state::RunnerState& state, std::uint64_t id,
                                                    MailDefault mail) {
  std::function<SessionSnapshot(const session::SessionHandle&)> snapshot = [mail](const session::SessionHandle& h) {
    return session_snapshot(h, mail);
  };
  std::function<std::vector<ListedSession>(std::vector<SessionSnapshot>)> job =
      [claude = state.claude_home, codex = state.codex_home](std::vector<SessionSnapshot> snapshots) {
        return listed_sessions(std::move(snapshots), claude, codex);
      };
  auto frames = co_await send_sessions<SessionSnapshot>(id, *state.sessions, std::move(snapshot), std::move(job),
                                                       *state.pool);
  if (!frames.empty()) fit_reply(frames.front(), id);
  co_return frames;
}

asio::awaitable<Message> restorable_frame(const state::RunnerState& state, std::uint64_t id) {
  RestorableRecords records{state.restorable->mutex, state.restorable->entries};
  ombrel_claude_state::ClaudeHome home{state.claude_home};
  Message frame = co_await send_restorable(id, records, std::move(home), *state.pool);
  fit_reply(frame, id);
  co_return frame;
}

asio::awaitable<void> queue_sessions(const state::RunnerState& state, OutboundSender out, std::uint64_t id,
                                     MailDefault mail) {
  auto frames = co_await sessions_list(state, id, mail);
  for (auto& f : frames) co_await out.send_frame(std::move(f));
}

asio::awaitable<std::uint8_t> type_takes_compact_at(const state::RunnerState& state, const session::SessionId& id) {
  const auto types = state.session_types->load();
  // The lock is held to the end because `it` points into the map. A missing session gives 2 before
  // any type is looked at; a type with no agent set falls through to 0.
  auto guard = co_await state.sessions->mutex.lock();
  const auto it = state.sessions->map.find(id);
  if (it == state.sessions->map.end()) co_return 2;
  for (const auto& t : *types) {
    if (t.id == it->second.session_type && t.agent && *t.agent == "claude") co_return 1;
  }
  co_return 0;
}

// A failed exchange reloads `seen` with the current mark, so the loop ends either by storing
// `generation` or by meeting a mark at least as high. With mark 5 and generation 7 the exchange
// succeeds, `seen` stays 5 and the result is true; if another push stores 8 first, `seen` becomes
// 8 and the result is false. An equal generation is refused too, so generation 0 can never be
// claimed.
bool claim_generation(std::atomic<std::uint64_t>& mark, std::uint64_t generation) {
  std::uint64_t seen = mark.load();
  while (seen < generation && !mark.compare_exchange_weak(seen, generation)) {
  }
  return seen < generation;
}

asio::awaitable<void> sessions_push(state::RunnerState state, OutboundSender out,
                                    std::shared_ptr<std::atomic<std::uint64_t>> mark, std::uint64_t generation,
                                    MailDefault mail) {
  auto frames = co_await sessions_list(state, 0, mail);
  auto restorable = co_await restorable_frame(state, 0);
  // Claimed only after both lists are built: a push overtaken by a newer one while building finds
  // the mark higher and sends nothing. An earlier claim would let the stale list follow the newer
  // one.
  if (!claim_generation(*mark, generation)) co_return;
  for (auto& f : frames) {
    if (!co_await out.send_frame(std::move(f))) co_return;
  }
  co_await out.send_frame(std::move(restorable));
}

asio::awaitable<std::vector<ombrel_proto::RecentSession>> recent_rows(const state::RunnerState& state,
                                                                     std::optional<std::uint32_t> limit) {
  std::vector<list_scans::OwnSessionRef> own;
  {
    auto guard = co_await state.sessions->mutex.lock();
    own.reserve(state.sessions->map.size());
    for (const auto& [id, h] : state.sessions->map)
      own.push_back({h.cwd, h.session_id, h.agent && *h.agent == "codex", h.conversation});
  }
  auto job = [own = std::move(own), roots = state.browse->load()->roots, limit,
              claude = ombrel_claude_state::ClaudeHome{state.claude_home},
              codex = ombrel_codex_state::CodexHome{state.codex_home}] {
    std::optional<std::size_t> max;
    if (limit) max = *limit;
    return list_scans::recent_scan(max, claude, codex, own, roots);
  };
  auto rows = co_await state.pool->try_run(std::move(job));
  // No result from the pool gives an empty list, not an error.
  co_return rows ? std::move(*rows) : std::vector<ombrel_proto::RecentSession>{};
}

asio::awaitable<void> recent_push(state::RunnerState state, OutboundSender out,
                                  std::shared_ptr<std::atomic<std::uint64_t>> mark, std::uint64_t generation) {
  auto& bell = *state.recent;
  std::shared_ptr<const std::vector<ombrel_proto::RecentSession>> list;
  {
    // The lock stays held across the scan, so pushes for the same ring wait and then reuse its
    // result: with the cache at 8 and three pushes for 9, the first scans and the other two take
    // its list. recent_rows takes the sessions lock meanwhile, so a holder of that lock must not
    // wait for this one.
    auto guard = co_await bell.cache_mutex.lock();
    if (bell.cache && bell.cache_generation >= generation) {
      list = bell.cache;
    } else {
      auto rows = co_await recent_rows(state, std::nullopt);
      list = std::make_shared<const std::vector<ombrel_proto::RecentSession>>(std::move(rows));
      bell.cache = list;
      bell.cache_generation = generation;
    }
  }
  if (!claim_generation(*mark, generation)) co_return;
  Reply::Recent reply;
  reply.id = 0;
  reply.recent = *list;
  Message frame = reply_frame(Reply(std::move(reply)));
  fit_reply(frame, 0);
  co_await out.send_frame(std::move(frame));
}

}  // namespace ombrel_runner::ws::conn
