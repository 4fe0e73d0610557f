/*
 * Applies the clock to the registry. expire_messages goes through the queues, the pending lists
 * and the message questions, collects what ran out in one list, and then clears briefs and sets
 * host statuses from that list. sweep takes whole mailboxes off through take_off, and loaded
 * prepares a stored registry by unbinding its mailboxes and returning what was handed out.
 */
#include "runner/bus/model/expiry.hpp"

#include <algorithm>

#include "runner/bus/model/deliver.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/user_log.hpp"

namespace ombrel_runner::bus::model {

std::vector<Undelivered> expire_messages(Registry& r, std::uint64_t now,
                                         const std::set<std::string, std::less<>>& linked) {
  std::vector<Undelivered> out;
  const auto life = r.limits.message_life_ms;
  for (auto it = r.queues.begin(); it != r.queues.end();) {
    const auto* m = by_id(r, it->first);
    const bool mail_off = m != nullptr && m->mail_off;
    const bool is_online = m != nullptr && !m->offline_since;
    const bool open = linked.contains(it->first) && !mail_off;
    std::vector<Queued> kept;
    for (auto& q : it->second) {
      // With a live link and mail on, a message that was never refused stays past its normal life,
      // and a refused one gets a full life counted from retry.since. With a life of 100, sent at 0
      // and retry.since at 80, it lasts until 180 on an open link, but only until 100 otherwise.
      const bool keep = now < q.at + life || (open && (q.retry.refused == 0 || now < q.retry.since + life));
      if (keep) {
        kept.push_back(std::move(q));
        continue;
      }
      // The order decides the reason: mail being off wins over a session that is still coming up.
      const auto reason = mail_off                    ? UndeliveredReason::MailOff
                          : q.coming_up && is_online ? UndeliveredReason::NeverCameUp
                                                      : UndeliveredReason::NotTaken;
      out.push_back(Undelivered{q.from, reason, q.id, it->first, q.chain});
    }
    if (kept.empty()) {
      it = r.queues.erase(it);
    } else {
      it->second = std::move(kept);
      ++it;
    }
  }
  for (auto it = r.pending.begin(); it != r.pending.end();) {
    std::vector<Pending> kept;
    for (auto& p : it->second) {
      // Sent entries do not time out here; they leave when they are taken or given back.
      if (p.stage == Via::Taken && now >= p.since + r.limits.taken_limit_ms) {
        out.push_back(Undelivered{p.q.from, UndeliveredReason::NotConfirmed, p.q.id, it->first, p.q.chain});
      } else {
        kept.push_back(std::move(p));
      }
    }
    if (kept.empty()) {
      it = r.pending.erase(it);
    } else {
      it->second = std::move(kept);
      ++it;
    }
  }
  // A brief must not outlive the message it announces.
  for (const auto& u : out) unbrief(r, u.to, u.id);
  std::vector<Ask> kept;
  for (auto& a : r.asks) {
    const auto* msg = std::get_if<AskWhat::Message>(&a.what.value);
    if (msg == nullptr || now < a.at + life) {
      kept.push_back(std::move(a));
      continue;
    }
    // The asker is the message's sender, so the report goes back to it.
    const Sender from = is_provider_address(a.from) ? Sender::provider(a.from) : Sender::mailbox(a.from);
    out.push_back(Undelivered{from, UndeliveredReason::NotLetThrough, a.id, msg->to, msg->chain});
  }
  r.asks = std::move(kept);
  for (const auto& u : out)
    if (u.from.kind == Sender::Kind::Host) host_status(r, u.id, BusMessageStatus::Expired{});
  return out;
}

std::vector<Removal> sweep(Registry& r, std::uint64_t now) {
  std::vector<Mailbox> gone;
  std::vector<Mailbox> stay;
  for (auto& m : r.mailboxes) {
    // A mailbox without an end time stays.
    const auto ends = expires_at_ms(m);
    (ends && *ends <= now ? gone : stay).push_back(std::move(m));
  }
  r.mailboxes = std::move(stay);
  auto removals = take_off(r, std::move(gone), now);
  std::erase_if(r.retired, [&](const auto& e) { return e.second.at + kRetiredLifeMs <= now; });
  mark_expired(r, removals);
  return removals;
}

Registry loaded(Registry r, const Limits& limits, std::uint64_t now) {
  r.limits = limits;
  r.names_v = kNamesVersion;
  for (auto& m : r.mailboxes) {
    m.session.reset();
    // An earlier offline time is kept, so a restart does not begin the offline period afresh.
    if (!m.offline_since) m.offline_since = now;
  }
  std::vector<std::string> handed;
  // The addresses are copied first because return_handed erases from r.pending, which would
  // invalidate a running iteration.
  for (const auto& [address, list] : r.pending) handed.push_back(address);
  for (const auto& address : handed) return_handed(r, address);
  // This has to follow the returns above, which can create a queue for an address that has no
  // mailbox.
  std::erase_if(r.queues, [&](const auto& e) { return e.second.empty() || by_id(r, e.first) == nullptr; });
  return r;
}

}  // namespace ombrel_runner::bus::model
