/*
 * Turns replies, events and the sessions list into binary messages. For a list, send_sessions
 * calls read_marks under the map's lock and later, with the lock gone, hands that copy and the
 * job's rows to sessions_messages. Rows and marks are matched by session id, not by position, so a
 * mark whose session has no row is simply not sent.
 */
#include "runner/ws/sessions_reply.hpp"

#include <algorithm>
#include <chrono>

#include "runner/session/handle.hpp"

namespace ombrel_runner::ws::conn {

namespace {

// A starting capacity, not a limit: a longer frame makes the string grow.
constexpr std::size_t kFrameStart = 64;

// Wall-clock milliseconds; 0 before the epoch.
std::int64_t now_or_zero() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

// The kind byte must go in first, because write_reply adds its text to the same string.
Message reply_frame(const ombrel_proto::Reply& reply) {
  Message frame;
  frame.reserve(kFrameStart);
  frame.push_back(static_cast<char>(ombrel_proto::FrameKind::Control));
  ombrel_proto::write_reply(frame, reply);
  return frame;
}

Message event_frame(const ombrel_proto::Event& event) {
  Message frame;
  frame.reserve(kFrameStart);
  frame.push_back(static_cast<char>(ombrel_proto::FrameKind::Event));
  ombrel_proto::write_event(frame, event);
  return frame;
}

// Each push is awaited before the next begins, so a full queue holds the loop up and the order
// stays.
boost::asio::awaitable<void> push_all(Outbound& out, std::vector<Message> messages) {
  for (auto& m : messages) co_await out.push(std::move(m));
}

MarksReading read_marks(const session::Sessions& sessions) {
  MarksReading marks;
  for (const auto& [sid, handle] : sessions.map) {
    if (handle.cells->muted.load()) marks.muted.push_back(sid);
  }
  for (const auto& [sid, handle] : sessions.map) {
    // Loaded once, so the value tested against 0 is the value stored.
    const std::uint64_t since = handle.cells->alert_since.load();
    if (since != 0) marks.unread.push_back({sid, since, handle.cells->alert_quiet.load()});
  }
  return marks;
}

std::vector<Message> sessions_messages(std::uint64_t id, const std::vector<ListedSession>& rows,
                                       const MarksReading& marks) {
  std::vector<Message> out;
  // One reply and at most four events a row: 3 rows reserve 13 messages.
  out.reserve(1 + rows.size() * 4);

  ombrel_proto::Reply::Sessions reply;
  reply.id = id;
  reply.sessions.reserve(rows.size());
  for (const auto& r : rows) reply.sessions.push_back(r.row);
  out.push_back(reply_frame(ombrel_proto::Reply(std::move(reply))));

  // One clock reading serves all activity and context events of the list.
  const std::int64_t now = now_or_zero();
  for (const auto& r : rows) {
    if (r.last_activity_ms > 0)
      out.push_back(event_frame(ombrel_proto::Event::Activity{r.row.session_id, r.last_activity_ms, now}));
  }
  for (const auto& r : rows) {
    if (!r.context) continue;
    // A copy, since the rows are const and the event's id and time are set here.
    auto ev = *r.context;
    ev.session_id = r.row.session_id;
    ev.now_ms = now;
    out.push_back(event_frame(std::move(ev)));
  }
  for (const auto& r : rows) {
    const auto& sid = r.row.session_id;
    const bool muted = std::find(marks.muted.begin(), marks.muted.end(), sid) != marks.muted.end();
    // Sent for false as well, so a client still showing an old mark learns that it is gone.
    out.push_back(event_frame(ombrel_proto::Event::Mute{sid, muted}));
    const auto it = std::find_if(marks.unread.begin(), marks.unread.end(),
                                 [&](const UnreadMark& m) { return m.session_id == sid; });
    ombrel_proto::Event::Unread unread;
    unread.session_id = sid;
    unread.unread = it != marks.unread.end();
    // Without a mark the iterator is the end and must not be read; here and for quiet, the unread
    // flag guards it.
    unread.unread_since = unread.unread ? static_cast<std::int64_t>(it->since) : 0;
    unread.now_ms = static_cast<std::int64_t>(session::epoch_ms_now());
    unread.quiet = unread.unread && it->quiet;
    out.push_back(event_frame(std::move(unread)));
  }
  return out;
}

}  // namespace ombrel_runner::ws::conn
