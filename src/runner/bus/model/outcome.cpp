/*
 * Moves messages out of the pending lists, where they sit while a session has them, and answers
 * questions about where a message stands. A message leaves pending by a begun turn, by going back
 * to the queue with a growing delay, or by the user's withdrawal. Pending lists are erased from
 * the map once these functions empty them. A sender's cancel works on open questions and queues
 * alone, so a message already handed over is out of its reach, and not_withdrawn then words the
 * reason from status_of.
 */
#include "runner/bus/model/outcome.hpp"

#include <algorithm>

#include "runner/bus/model/deliver.hpp"
#include "runner/bus/model/send.hpp"
#include "runner/bus/model/user_log.hpp"

namespace ombrel_runner::bus::model {

namespace {

// The user is a single party, so the id is not compared for the Host kind.
bool same_sender(const Sender& a, const Sender& b) {
  return a.kind == b.kind && (a.kind == Sender::Kind::Host || a.id == b.id);
}

// Takes the entries that `pick` chooses out of the mailbox's pending list,
// gives them back and counts a refusal; false when none was chosen.
template <class Pick>
bool send_back(Registry& r, std::string_view mailbox, std::string_view msg_id, std::uint64_t now, Pick pick) {
  auto it = r.pending.find(std::string(mailbox));
  if (it == r.pending.end()) return false;
  std::vector<Pending> back;
  std::vector<Pending> rest;
  // Every entry is moved to one of the two lists in its old order, so `rest` must be stored back
  // even when nothing was picked.
  for (auto& e : it->second) (pick(e) ? back : rest).push_back(std::move(e));
  if (rest.empty()) {
    r.pending.erase(it);
  } else {
    it->second = std::move(rest);
  }
  if (back.empty()) return false;
  // Giving back comes first because count_refusal looks for the message in the queue, not in
  // pending.
  give_back(r, mailbox, std::move(back));
  count_refusal(r, mailbox, msg_id, now);
  return true;
}

}  // namespace

void mark_delivered(Registry& r, std::string_view msg_id) {
  // Searched from the newest note backwards; a message whose note has already dropped out of the
  // log is passed over silently.
  for (auto n = r.sent_log.rbegin(); n != r.sent_log.rend(); ++n) {
    if (n->id == msg_id) {
      n->delivered = true;
      return;
    }
  }
}

// Returns the message whose turn began, or nothing when it is not pending, so a report for a
// message already settled changes nothing.
std::optional<Queued> done(Registry& r, std::string_view mailbox, std::string_view msg_id) {
  auto it = r.pending.find(std::string(mailbox));
  if (it == r.pending.end()) return std::nullopt;
  auto& list = it->second;
  auto e = std::find_if(list.begin(), list.end(), [&](const Pending& p) { return p.q.id == msg_id; });
  if (e == list.end()) return std::nullopt;
  // Moved out before the erase, since the steps below still need its id, chain and sender.
  Queued q = std::move(e->q);
  list.erase(e);
  if (list.empty()) r.pending.erase(it);
  mark_delivered(r, msg_id);
  // Remembers the chain for messages sent during this turn: one from B with via [A] leaves [A, B],
  // which turn_chain later hands out.
  note_turn(r, mailbox, q.id, chain_then(q.chain, q.from));
  unbrief(r, mailbox, q.id);
  return q;
}

bool refused(Registry& r, std::string_view mailbox, std::string_view msg_id, std::uint64_t now) {
  return send_back(r, mailbox, msg_id, now, [&](const Pending& p) { return p.q.id == msg_id; });
}

bool not_taken(Registry& r, std::string_view mailbox, std::string_view msg_id, std::uint64_t since,
               std::uint64_t now) {
  // The `since` match keeps a late timeout of an earlier hand-over from pulling back a newer one,
  // and the stage test leaves alone what the plugin already has.
  return send_back(r, mailbox, msg_id, now, [&](const Pending& p) {
    return p.q.id == msg_id && p.stage == Via::Sent && p.since == since;
  });
}

void count_refusal(Registry& r, std::string_view mailbox, std::string_view msg_id, std::uint64_t now) {
  auto it = r.queues.find(std::string(mailbox));
  if (it == r.queues.end()) return;
  auto q = std::find_if(it->second.begin(), it->second.end(), [&](const Queued& m) { return m.id == msg_id; });
  if (q == it->second.end()) return;
  const std::uint32_t n = q->retry.refused;
  if (n == 0) q->retry.since = now;
  q->retry.refused = n + 1;
  // The shift stops at 4, so the wait goes 5,000, 10,000, 20,000, 40,000 and then 80,000 cut to
  // 60,000 ms, without overflow however often it is refused.
  q->retry.not_before = now + std::min<std::uint64_t>(5000ull << std::min<std::uint32_t>(n, 4), 60'000);
}

bool withdrawn(Registry& r, std::string_view mailbox, std::string_view msg_id) {
  auto it = r.pending.find(std::string(mailbox));
  if (it == r.pending.end()) return false;
  auto& list = it->second;
  // Restricted to the user's own messages held whole; held_whole tests the same conditions without
  // changing anything.
  auto e = std::find_if(list.begin(), list.end(), [&](const Pending& p) {
    return p.q.id == msg_id && p.q.from.kind == Sender::Kind::Host && p.whole;
  });
  if (e == list.end()) return false;
  list.erase(e);
  if (list.empty()) r.pending.erase(it);
  unbrief(r, mailbox, msg_id);
  host_status(r, msg_id, BusMessageStatus::Canceled{});
  return true;
}

std::optional<std::string> held_whole(const Registry& r, std::string_view msg_id) {
  for (const auto& [mailbox, list] : r.pending)
    for (const auto& p : list)
      if (p.q.id == msg_id && p.q.from.kind == Sender::Kind::Host && p.whole) return mailbox;
  return std::nullopt;
}

bool cancel(Registry& r, const Sender& sender, std::string_view msg_id) {
  if (sender.kind == Sender::Kind::Mailbox) {
    auto a = std::find_if(r.asks.begin(), r.asks.end(),
                          [&](const Ask& ask) { return ask.id == msg_id && ask.from == sender.id; });
    if (a != r.asks.end()) {
      r.asks.erase(a);
      return true;
    }
  }
  for (auto& [mailbox, queue] : r.queues) {
    auto q = std::find_if(queue.begin(), queue.end(),
                          [&](const Queued& m) { return m.id == msg_id && same_sender(m.from, sender); });
    if (q == queue.end()) continue;
    // Erasing inside the loop is sound because the function returns before the queue is touched
    // again.
    queue.erase(q);
    if (sender.kind == Sender::Kind::Host) host_status(r, msg_id, BusMessageStatus::Canceled{});
    return true;
  }
  return false;
}

std::string_view not_withdrawn(const Registry& r, const Sender& sender, std::string_view msg_id) {
  const auto status = status_of(r, sender, msg_id);
  if (status == "at-plugin" || status == "delivered") return "the message already reached the session";
  // Kept apart because not_taken may still put a sent message back in the queue, where a second
  // cancel would find it.
  if (status == "sent") return "the message is on its way to the session; try again in a moment";
  return "no message of yours with that id is waiting";
}

// Marks the pending entry whatever its stage; false means the message is not in the session's
// hands.
bool quiet_if_sent(Registry& r, std::string_view mailbox, std::string_view msg_id) {
  auto it = r.pending.find(std::string(mailbox));
  if (it == r.pending.end()) return false;
  for (auto& p : it->second) {
    if (p.q.id == msg_id) {
      p.q.quiet = true;
      return true;
    }
  }
  return false;
}

// The log is read last because a queued or pending message has a note there too, and would
// otherwise read as "gone". Another sender's id gives "unknown".
std::string_view status_of(const Registry& r, const Sender& sender, std::string_view msg_id) {
  for (const auto& [mailbox, queue] : r.queues)
    for (const auto& q : queue)
      if (q.id == msg_id && same_sender(q.from, sender)) return "queued";
  if (sender.kind != Sender::Kind::Host) {
    for (const auto& a : r.asks)
      if (a.id == msg_id && a.from == sender.id) return "asked";
  }
  for (const auto& [mailbox, list] : r.pending)
    for (const auto& p : list)
      if (p.q.id == msg_id && same_sender(p.q.from, sender)) return p.stage == Via::Sent ? "sent" : "at-plugin";
  for (auto n = r.sent_log.rbegin(); n != r.sent_log.rend(); ++n)
    if (n->id == msg_id && same_sender(n->from, sender)) return n->delivered ? "delivered" : "gone";
  return "unknown";
}

}  // namespace ombrel_runner::bus::model
