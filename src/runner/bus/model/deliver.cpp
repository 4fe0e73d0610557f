/*
 * Moves messages out of r.queues by two routes and puts back what was not finished. On the link
 * route to_link moves them into r.pending as Sent, taken turns them into Taken, and link_up or
 * link_down return them through give_back to the front of the queue. On the engine route
 * take_to_hand empties the queue and leaves only a count in r.in_hand. Both routes take their
 * sequence from order.
 */
#include "runner/bus/model/deliver.hpp"

#include <algorithm>

#include "runner/bus/model/user_log.hpp"

namespace ombrel_runner::bus::model {

namespace {

bool same_sender(const Sender& a, const Sender& b) {
  // Host messages count as coming from one sender, whatever their ids.
  return a.kind == b.kind && (a.kind == Sender::Kind::Host || a.id == b.id);
}

BusLevel aged(const Queued& q, std::uint64_t now) {
  // Ageing is worked out on each call and never written back, so the queued message keeps its own
  // level.
  if (q.level == BusLevel::lo && now >= q.at + kLoAgesMs) return BusLevel::norm;
  return q.level;
}

bool mail_off(const Registry& r, std::string_view mailbox) {
  auto it = std::find_if(r.mailboxes.begin(), r.mailboxes.end(), [&](const Mailbox& m) { return m.id == mailbox; });
  return it != r.mailboxes.end() && it->mail_off;
}

template <class Map>
auto find(Map& map, std::string_view key) {
  return map.find(std::string(key));
}

}  // namespace

std::vector<std::pair<std::size_t, BusLevel>> order(std::span<const Queued> queue, std::uint64_t now) {
  const std::size_t n = queue.size();
  std::vector<std::pair<std::size_t, BusLevel>> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    BusLevel best = aged(queue[i], now);
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || !same_sender(queue[i].from, queue[j].from)) continue;
      // Only later messages lift a message, with queue position breaking ties in time. If a
      // sender's lo at 100 is followed by its urg at 200, both become urg and the earlier time
      // puts the lo first; a hi after an urg stays hi.
      const bool later = queue[j].at > queue[i].at || (queue[j].at == queue[i].at && j >= i);
      if (later) best = std::max(best, aged(queue[j], now));
    }
    out[i] = {i, best};
  }
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    if (queue[a.first].at != queue[b.first].at) return queue[a.first].at < queue[b.first].at;
    return a.first < b.first;
  });
  return out;
}

std::uint64_t queued(const Registry& r, std::string_view mailbox) {
  std::uint64_t n = 0;
  if (auto q = find(r.queues, mailbox); q != r.queues.end()) n += q->second.size();
  if (auto h = find(r.in_hand, mailbox); h != r.in_hand.end()) n += h->second;
  return n;
}

std::vector<std::pair<std::string, ombrel_proto::SessionId>> due(const Registry& r) {
  std::vector<std::pair<std::string, ombrel_proto::SessionId>> out;
  for (const auto& m : r.mailboxes) {
    // Whether mail is off is not looked at here, so such a mailbox can be listed although
    // take_to_hand gives it nothing.
    if (m.offline_since || !m.session) continue;
    if (queued(r, m.id) > 0 || r.lines.contains(m.id)) out.emplace_back(m.id, *m.session);
  }
  return out;
}

std::vector<Queued> drain(Registry& r, std::string_view mailbox, std::uint64_t now) {
  auto it = find(r.queues, mailbox);
  if (it == r.queues.end()) return {};
  auto queue = std::move(it->second);
  r.queues.erase(it);
  // Lowering comes before ordering, so former urg and hi messages rank as equals: a hi sent at 10
  // leaves before an urg sent at 20.
  for (auto& q : queue)
    if (q.level == BusLevel::urg) q.level = BusLevel::hi;
  std::vector<Queued> out;
  out.reserve(queue.size());
  for (const auto& [pos, level] : order(queue, now)) out.push_back(std::move(queue[pos]));
  return out;
}

std::vector<Queued> take_to_hand(Registry& r, std::string_view mailbox, std::uint64_t now) {
  if (mail_off(r, mailbox)) return {};
  auto out = drain(r, mailbox, now);
  // The count is what lets queued still see these messages after their queue is gone.
  if (!out.empty()) r.in_hand[std::string(mailbox)] = out.size();
  return out;
}

std::vector<Queued> to_link(Registry& r, std::string_view mailbox, std::string_view owner, std::uint64_t now) {
  if (mail_off(r, mailbox)) return {};
  bool busy = false;
  if (auto p = find(r.pending, mailbox); p != r.pending.end()) {
    // The link is busy while a message is Sent but not yet taken, or was taken less than the grace
    // period ago. Taken at 1000 with a grace of 500, it holds back mail that is not urgent until
    // 1500.
    busy = std::any_of(p->second.begin(), p->second.end(), [&](const Pending& e) {
      return e.stage == Via::Sent || now < e.since + r.limits.taken_grace_ms;
    });
  }
  auto it = find(r.queues, mailbox);
  if (it == r.queues.end()) return {};
  auto& queue = it->second;
  std::vector<std::size_t> picked;
  if (!queue.empty()) {
    const auto ordered = order(queue, now);
    const auto& [first, level] = ordered.front();
    // Only the head of the order is tried. If it is still backing off, nothing behind it leaves
    // either, since passing it would break the delivery order.
    if (queue[first].retry.not_before <= now && (level == BusLevel::urg || !busy)) {
      picked.push_back(first);
      if (level == BusLevel::urg) {
        for (std::size_t k = 1; k < ordered.size(); ++k) {
          const auto& [pos, lvl] = ordered[k];
          // The level tested is the effective one, so a lower message lifted by a later urgent one
          // from its sender travels in the same run. The first message that is not urgent or is
          // backing off ends the run.
          if (lvl != BusLevel::urg || queue[pos].retry.not_before > now) break;
          picked.push_back(pos);
        }
      }
    }
  }
  std::vector<Queued> out;
  out.reserve(picked.size());
  for (auto pos : picked) out.push_back(queue[pos]);
  if (!picked.empty()) {
    // The picked positions follow delivery order, not queue order, so they are flagged first and
    // the remaining messages are then closed up in one pass that keeps their sequence. The copies
    // for out must be made before this, because the pass overwrites slots.
    std::vector<bool> gone(queue.size(), false);
    for (auto pos : picked) gone[pos] = true;
    std::size_t w = 0;
    for (std::size_t i = 0; i < queue.size(); ++i)
      if (!gone[i]) {
        if (w != i) queue[w] = std::move(queue[i]);
        ++w;
      }
    queue.resize(w);
  }
  if (queue.empty()) r.queues.erase(it);
  if (!out.empty()) {
    auto& list = r.pending[std::string(mailbox)];
    // Each entry keeps a full copy of its message, which is what give_back later puts into the
    // queue again.
    for (const auto& q : out) list.push_back(Pending{q, Via::Sent, now, std::string(owner), false});
  }
  return out;
}

bool taken(Registry& r, std::string_view mailbox, std::string_view msg_id, std::uint64_t now) {
  auto p = find(r.pending, mailbox);
  if (p == r.pending.end()) return false;
  for (auto& e : p->second) {
    if (e.q.id != msg_id) continue;
    // Only the first report changes anything. A repeated one still returns true but leaves since
    // alone, so it cannot stretch the window that expire_messages measures from it.
    if (e.stage == Via::Sent) {
      e.stage = Via::Taken;
      e.since = now;
      if (!e.whole) host_status(r, msg_id, BusMessageStatus::Taken{});
    }
    return true;
  }
  return false;
}

bool briefed(Registry& r, std::string_view mailbox, std::string_view msg_id, std::string_view from_name,
             std::uint64_t now) {
  auto p = find(r.pending, mailbox);
  if (p == r.pending.end()) return false;
  for (const auto& e : p->second) {
    // This tests the message's own level, so one that was merely lifted to urgent by a later
    // message gets no brief.
    if (e.q.id != msg_id || e.q.level != BusLevel::urg) continue;
    const std::string from = e.q.from.kind == Sender::Kind::Host ? std::string("host") : e.q.from.id;
    r.briefs[std::string(mailbox)] = Brief{e.q.id, from, std::string(from_name), now};
    return true;
  }
  return false;
}

void unbrief(Registry& r, std::string_view mailbox, std::string_view msg_id) {
  // The id must match, because the mailbox's single brief may by now belong to a newer message.
  if (auto it = find(r.briefs, mailbox); it != r.briefs.end() && it->second.id == msg_id) r.briefs.erase(it);
}

std::vector<Queued> link_up(Registry& r, std::string_view mailbox, std::string_view owner) {
  std::vector<Pending> back;
  if (auto p = find(r.pending, mailbox); p != r.pending.end()) {
    auto list = std::move(p->second);
    r.pending.erase(p);
    std::vector<Pending> stay;
    for (auto& e : list) {
      // Both conditions are needed: a Sent message was never confirmed as taken, and one taken
      // under another owner is not this link's to finish.
      if (e.owner == owner && e.stage == Via::Taken) {
        stay.push_back(std::move(e));
      } else {
        back.push_back(std::move(e));
      }
    }
    if (!stay.empty()) r.pending[std::string(mailbox)] = std::move(stay);
  }
  give_back(r, mailbox, std::move(back));
  // This runs after give_back so that the messages just returned lose their back-off as well.
  if (auto q = find(r.queues, mailbox); q != r.queues.end())
    for (auto& m : q->second) m.retry.not_before = 0;
  std::vector<Queued> out;
  if (auto p = find(r.pending, mailbox); p != r.pending.end())
    for (const auto& e : p->second) out.push_back(e.q);
  return out;
}

// A plugin that took a message and then lost its link cannot begin the turn
// any more: whatever it held goes back to the queue, where the user's log
// shows it queued again and the queue's expiry, not the longer turn window,
// decides when its sender hears it did not arrive.
std::size_t link_down(Registry& r, std::string_view mailbox) {
  auto p = find(r.pending, mailbox);
  if (p == r.pending.end()) return 0;
  auto back = std::move(p->second);
  r.pending.erase(p);
  const auto n = back.size();
  give_back(r, mailbox, std::move(back));
  return n;
}

void requeue(Registry& r, std::string_view mailbox, std::vector<Queued> messages) {
  if (messages.empty()) return;
  auto& queue = r.queues[std::string(mailbox)];
  messages.insert(messages.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  queue = std::move(messages);
}

void give_back(Registry& r, std::string_view mailbox, std::vector<Pending> entries) {
  std::vector<Queued> messages;
  messages.reserve(entries.size());
  for (auto& e : entries) {
    unbrief(r, mailbox, e.q.id);
    // Only Taken messages had a status set by taken, so only they need it put back to queued. The
    // deadline still counts from the original sending time, so a return does not lengthen a
    // message's life.
    if (e.stage == Via::Taken) {
      host_status(r, e.q.id, BusMessageStatus::Queued{e.q.at + r.limits.message_life_ms});
    }
    e.q.quiet = false;
    messages.push_back(std::move(e.q));
  }
  requeue(r, mailbox, std::move(messages));
}

}  // namespace ombrel_runner::bus::model
