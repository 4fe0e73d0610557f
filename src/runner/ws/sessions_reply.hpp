// Framing replies and events, the connection's outbound side as the request
// handlers see it, and the sessions list: the `sessions` reply followed by
// the per-session events that bring one client up to date, in this order:
//
//   sessions (the rows)
//   activity   for every row with a last activity time above 0
//   context    for every row with a context fill
//   mute, unread   per row
//
// The list is built by the caller's listing job (it reads the agents' own
// files) on the blocking pool; the sessions map's lock is held only while the
// snapshots, muted ids and unread entries are read.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/blocking_pool.hpp"
#include "proto/event.hpp"
#include "proto/reply.hpp"
#include "runner/session/sessions.hpp"

namespace ombrel_runner::ws::conn {

// One binary message of a client link: one frame, kind byte first.
using Message = std::string;

// Byte 3 then the reply's JSON.
Message reply_frame(const ombrel_proto::Reply& reply);
// Byte 2 then the event's JSON.
Message event_frame(const ombrel_proto::Event& event);

// The connection's bounded outbound queue.
class Outbound {
 public:
  virtual ~Outbound() = default;
  // Waits for room; on a closed queue the message is dropped quietly.
  virtual boost::asio::awaitable<void> push(Message message) = 0;
};

// Pushes the messages in order.
boost::asio::awaitable<void> push_all(Outbound& out, std::vector<Message> messages);

// One row as the listing job made it.
struct ListedSession {
  ombrel_proto::SessionInfo row;
  std::int64_t last_activity_ms = 0;  // 0 or less: none
  // The session's context fill as its event; its session id and now_ms are
  // filled in when the list is framed.
  std::optional<ombrel_proto::Event::Context> context;
};

struct UnreadMark {
  session::SessionId session_id;
  std::uint64_t since = 0;
  bool quiet = false;
};

// What is read of the live sessions under the map's lock.
struct MarksReading {
  std::vector<session::SessionId> muted;
  std::vector<UnreadMark> unread;
};

// The muted ids and unread entries of the map, in its order. Call with the
// map's lock held.
MarksReading read_marks(const session::Sessions& sessions);

// The messages of one list from the job's rows.
std::vector<Message> sessions_messages(std::uint64_t id, const std::vector<ListedSession>& rows,
                                       const MarksReading& marks);

// The sessions list for one connection. `snapshot` is called for each live
// session under the map's lock (the connection gives it the bus mail switch);
// `job` runs on the blocking pool with the snapshots in map order and gives
// one row per snapshot, in its order. A job that fails yields the reply
// with no rows and no events.
template <class Snapshot>
boost::asio::awaitable<std::vector<Message>> send_sessions(
    std::uint64_t id, session::Sessions& sessions, std::function<Snapshot(const session::SessionHandle&)> snapshot,
    std::function<std::vector<ListedSession>(std::vector<Snapshot>)> job,
    ombrel_config_common::async::BlockingPool& pool) {
  std::vector<Snapshot> snapshots;
  MarksReading marks;
  {
    auto guard = co_await sessions.mutex.lock();
    snapshots.reserve(sessions.map.size());
    for (const auto& [sid, handle] : sessions.map) snapshots.push_back(snapshot(handle));
    marks = read_marks(sessions);
  }
  auto work = [job = std::move(job), snaps = std::move(snapshots)]() mutable { return job(std::move(snaps)); };
  const auto rows = co_await pool.try_run(std::move(work));
  co_return sessions_messages(id, rows.value_or(std::vector<ListedSession>{}), marks);
}

}  // namespace ombrel_runner::ws::conn
