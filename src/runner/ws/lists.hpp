// The three lists a client keeps on screen without asking: the live
// sessions, the sessions that can be restored, and the recent agent
// sessions that could be resumed; and the two small steps the request
// handlers share (`queue_sessions`, `type_takes_compact_at`).
//
// Pushes run as tasks of their own, so the connection goes on while a list
// is built. Pushes of one connection may finish out of order; each carries a
// generation, and a per-connection mark lets only a push newer than every
// push already sent reach the client. Pushed replies carry the id 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/broadcast.hpp"
#include "common/async/mutex.hpp"
#include "proto/session_record.hpp"
#include "runner/session/handle.hpp"
#include "runner/state/state.hpp"
#include "runner/ws/sessions_reply.hpp"
#include "runner/ws/writer.hpp"

namespace ombrel_runner::ws::conn {


// The runner-wide mail default of the bus: on, off, or unset (no bus).
enum class MailDefault : std::uint8_t { Unset, On, Off };
MailDefault mail_default(const state::RunnerState& state);

// What the sessions list shows of one live session, copied under the map's
// lock so that no lock is held while the reply is written.
struct SessionSnapshot {
  session::SessionId session_id;
  std::string session_type;
  std::optional<std::string> cwd;
  std::string agent_name;
  bool codex = false;
  session::Activity state = session::Activity::Unknown;
  std::string title;
  std::string user_name;
  std::optional<std::string> conversation;
  std::string target;
  // Kept only while the program runs and no restart is under way.
  std::optional<std::pair<std::uint64_t, std::string>> restart_planned;
  std::optional<std::pair<std::uint64_t, std::string>> restarted_by_itself;
  bool compacting = false;
  bool older_plugins = false;  // only while the program runs
  bool restarting = false;
  bool starting = false;
  std::uint8_t mail = 2;  // 0 off, 1 on, 2 unset
  std::optional<std::uint8_t> compact_at;
  std::uint64_t started_at_ms = 0;
  bool mail_off = false;
  // What the agents' files are read with.
  bool ended = false;  // the program ended and no restart is under way
  context::Launch launch;
  std::optional<std::int32_t> agent_pid;
  std::optional<std::int32_t> child_pid;
  std::uint64_t interrupted_at_ms = 0;
  std::optional<session::LinkReport> link_report;
};

// The snapshot of one session; call with the sessions map's lock held.
SessionSnapshot session_snapshot(const session::SessionHandle& handle, MailDefault mail);
// The snapshots of every session, in the map's order; call with the lock held.
std::vector<SessionSnapshot> session_snapshots(const session::Sessions& sessions, MailDefault mail);

// The rows of the sessions list from the snapshots, in their order, with
// what the agents' own files add (activity, titles, prompts, peers, fills).
// Reads files: the listing job on the blocking pool.
std::vector<ListedSession> listed_sessions(std::vector<SessionSnapshot> snapshots,
                                           const std::filesystem::path& claude_home,
                                           const std::filesystem::path& codex_home);

// The frames of the sessions list (reply, then its events) for a request
// id, or 0 for a push.
boost::asio::awaitable<std::vector<Message>> sessions_list(const state::RunnerState& state, std::uint64_t id,
                                                           MailDefault mail);
// The frame of the restorable list.
boost::asio::awaitable<Message> restorable_frame(const state::RunnerState& state, std::uint64_t id);

// Sends one client the sessions list, in order; a closed queue drops the
// rest quietly.
boost::asio::awaitable<void> queue_sessions(const state::RunnerState& state, OutboundSender out, std::uint64_t id,
                                            MailDefault mail);

// 1 when the session's type runs Claude Code, 0 when not (also when the
// type is gone from the catalog), 2 when no such session is live.
boost::asio::awaitable<std::uint8_t> type_takes_compact_at(const state::RunnerState& state,
                                                           const session::SessionId& id);

// Raises `mark` to `generation`; true when this generation is the newest
// so far (the earlier value was lower).
bool claim_generation(std::atomic<std::uint64_t>& mark, std::uint64_t generation);

// The sessions push of one connection for a change notice.
boost::asio::awaitable<void> sessions_push(state::RunnerState state, OutboundSender out,
                                           std::shared_ptr<std::atomic<std::uint64_t>> mark,
                                           std::uint64_t generation, MailDefault mail);

// The recent-sessions list: the scan of the agents' conversations against
// the live sessions (empty until the agent readers provide it).
boost::asio::awaitable<std::vector<ombrel_proto::RecentSession>> recent_rows(const state::RunnerState& state,
                                                                            std::optional<std::uint32_t> limit);

// The recent push of one connection for a ring of the bell.
boost::asio::awaitable<void> recent_push(state::RunnerState state, OutboundSender out,
                                         std::shared_ptr<std::atomic<std::uint64_t>> mark,
                                         std::uint64_t generation);

}  // namespace ombrel_runner::ws::conn
