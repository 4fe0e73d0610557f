/*
 * Keeps the list of mailboxes in step with the live sessions and takes mailboxes off the bus.
 * reconcile matches sessions to mailboxes by durable key, creates what is absent, marks the rest
 * offline and returns handed-out messages of those that went offline. Removal goes through
 * take_off, which gathers everything still addressed to the mailboxes as undelivered, followed by
 * mark_expired for messages from the host. Retired ids are remembered by key so that a returning
 * session can get its old address back.
 */
#include "runner/bus/model/mailboxes.hpp"

#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "runner/bus/model/deliver.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/user_log.hpp"

namespace ombrel_runner::bus::model {

namespace {

using Change = MailboxChange::Kind;

void update(Mailbox& m, const LiveSession& s, const std::string& key, std::uint64_t now,
            std::vector<MailboxChange>& changes) {
  // A blank session name does not overwrite a name the mailbox already has; title_of fills in only
  // when there is none yet.
  if (!(ombrel_config_common::trim(s.name).empty() && !m.name.empty())) {
    m.name = title_of(s.name, s.kind, s.folder, key);
  }
  if (s.agent) m.agent = s.agent;
  // An exited session clears the three restrictions, so they describe only a running one.
  m.mail_off = !s.exited && !s.mail_on;
  m.cannot_send = s.exited ? std::nullopt : s.cannot_send;
  m.no_consent = !s.exited && !s.consent;
  m.session = s.session_id;
  // A change is recorded only when the state flips, so repeated calls with the same sessions
  // report nothing new.
  if (s.exited) {
    if (!m.offline_since) {
      m.offline_since = now;
      changes.push_back({Change::Offline, m.id});
    }
  } else if (m.offline_since) {
    m.offline_since.reset();
    changes.push_back({Change::Online, m.id});
  }
}

Sender asker_as_sender(const std::string& from) {
  if (is_provider_address(from)) return Sender::provider(from);
  return Sender::mailbox(from);
}

}  // namespace

std::string durable_key(const LiveSession& s) {
  if (s.durable) return *s.durable;
  return "sid:" + s.session_id.simple();
}

std::vector<MailboxChange> reconcile(Registry& r, const std::vector<LiveSession>& live, std::uint64_t now,
                                     const IdMaker& make_id) {
  std::vector<MailboxChange> changes;
  std::map<std::string, const LiveSession*> by_key;
  for (const auto& s : live) {
    auto [it, fresh] = by_key.emplace(durable_key(s), &s);
    // When sessions share a key, the first that has not exited wins; an exited one gives way to
    // the next in the list.
    if (!fresh && it->second->exited) it->second = &s;
  }
  for (const auto& [key, s] : by_key) {
    auto found = std::find_if(r.mailboxes.begin(), r.mailboxes.end(), [&](const Mailbox& m) { return m.durable == key; });
    if (found != r.mailboxes.end()) {
      update(*found, *s, key, now, changes);
      continue;
    }
    // An exited session without a mailbox does not get one.
    if (s->exited) continue;
    // The same session may now report a different durable key. Its mailbox is re-keyed and so
    // keeps its id and mail, but only if no live session claims the old key.
    found = std::find_if(r.mailboxes.begin(), r.mailboxes.end(), [&](const Mailbox& m) {
      return m.session == s->session_id && !by_key.contains(m.durable);
    });
    if (found != r.mailboxes.end()) {
      found->durable = key;
      update(*found, *s, key, now, changes);
      continue;
    }
    std::string id;
    if (auto old = r.retired.find(key); old != r.retired.end()) {
      id = old->second.id;
      // The entry must go before the check below, because id_in_use also searches the retired ids
      // and would find this very one.
      r.retired.erase(old);
      if (id_in_use(r, id)) id.clear();
    }
    while (id.empty() || id_in_use(r, id)) id = make_id();
    Mailbox m;
    m.id = id;
    m.kind = s->kind;
    m.durable = key;
    m.agent = s->agent;
    // Starting offline lets update see a flip, so a new mailbox reports Created and then Online.
    m.offline_since = now;
    m.retention = ombrel_proto::Retention::of_hours(r.limits.new_retention_hours);
    r.mailboxes.push_back(std::move(m));
    changes.push_back({Change::Created, id});
    update(r.mailboxes.back(), *s, key, now, changes);
  }
  // These mailboxes have no session in the list at all, not even an exited one.
  for (auto& m : r.mailboxes) {
    if (by_key.contains(m.durable)) continue;
    m.session.reset();
    m.mail_off = false;
    m.no_consent = false;
    m.cannot_send.reset();
    if (!m.offline_since) {
      m.offline_since = now;
      changes.push_back({Change::Offline, m.id});
    }
  }
  // Nobody is left to finish what these mailboxes were handed, so it goes back to their queues.
  for (const auto& c : changes)
    if (c.kind == Change::Offline) return_handed(r, c.id);
  return changes;
}

void withhold_offline(Registry& r, const std::set<std::string, std::less<>>& withheld) {
  for (auto& m : r.mailboxes) {
    // Online mailboxes keep the value that update took from their session. Because reconcile
    // clears the flag for offline ones, this has to run after it to have a lasting effect.
    if (!m.offline_since) continue;
    std::optional<std::string_view> agent;
    if (m.agent) {
      agent = *m.agent;
    } else if (m.kind == "codex" || m.kind == "claude") {
      agent = m.kind;
    }
    // A mailbox whose agent is unknown is not withheld.
    m.no_consent = agent && withheld.contains(*agent);
  }
}

std::vector<std::pair<std::string, Queued>> take_no_consent(Registry& r) {
  std::vector<std::pair<std::string, Queued>> out;
  for (const auto& m : r.mailboxes) {
    if (!m.no_consent) continue;
    auto it = r.queues.find(m.id);
    if (it == r.queues.end()) continue;
    // The messages are handed over with their mailbox id and no status is set here.
    for (auto& q : it->second) out.emplace_back(m.id, std::move(q));
    r.queues.erase(it);
  }
  return out;
}

std::vector<Queued> take_coming_up(Registry& r, std::string_view mailbox) {
  auto it = r.queues.find(std::string(mailbox));
  if (it == r.queues.end()) return {};
  std::vector<Queued> marked;
  std::vector<Queued> rest;
  // Both halves keep their queue order.
  for (auto& q : it->second) (q.coming_up ? marked : rest).push_back(std::move(q));
  if (rest.empty()) {
    r.queues.erase(it);
  } else {
    it->second = std::move(rest);
  }
  return marked;
}

std::expected<Removal, std::string> remove(Registry& r, std::string_view mailbox, std::uint64_t now) {
  auto it = std::find_if(r.mailboxes.begin(), r.mailboxes.end(), [&](const Mailbox& m) { return m.id == mailbox; });
  if (it == r.mailboxes.end()) return std::unexpected(std::string(kNoSuchMailbox));
  // Both refusals come before the first change, so a failed call leaves the registry as it was.
  if (!it->offline_since) return std::unexpected(std::string(kStillRunning));
  std::vector<Mailbox> gone;
  gone.push_back(std::move(*it));
  r.mailboxes.erase(it);
  auto removals = take_off(r, std::move(gone), now);
  mark_expired(r, removals);
  // take_off returns one removal per mailbox given, so front exists here.
  return std::move(removals.front());
}

bool id_in_use(const Registry& r, std::string_view address) {
  if (by_id(r, address)) return true;
  // Retired ids count as taken, so a new mailbox cannot receive the address of one that may still
  // come back.
  return std::any_of(r.retired.begin(), r.retired.end(), [&](const auto& e) { return e.second.id == address; });
}

void return_handed(Registry& r, std::string_view mailbox) {
  auto it = r.pending.find(std::string(mailbox));
  if (it == r.pending.end()) return;
  auto list = std::move(it->second);
  r.pending.erase(it);
  give_back(r, mailbox, std::move(list));
}

std::vector<Removal> take_off(Registry& r, std::vector<Mailbox> gone, std::uint64_t now) {
  // The mailboxes must already be out of r.mailboxes; both callers move them out first.
  auto is_gone = [&](std::string_view address) {
    return std::any_of(gone.begin(), gone.end(), [&](const Mailbox& m) { return m.id == address; });
  };
  // Questions about messages to them become undelivered messages.
  std::map<std::string, std::vector<Queued>, std::less<>> from_asks;
  std::vector<Ask> kept;
  for (auto& a : r.asks) {
    const auto* msg = std::get_if<AskWhat::Message>(&a.what.value);
    // The recipient is checked before the asker, so a question between two departing mailboxes
    // still yields an undelivered message. A departing mailbox's other questions are dropped
    // without one.
    if (msg && is_gone(msg->to)) {
      Queued q;
      q.id = a.id;
      q.from = asker_as_sender(a.from);
      q.text = msg->text;
      q.at = a.at;
      q.chain = msg->chain;
      q.level = msg->level;
      from_asks[msg->to].push_back(std::move(q));
      continue;
    }
    if (is_gone(a.from)) continue;
    kept.push_back(std::move(a));
  }
  r.asks = std::move(kept);

  for (const auto& m : gone) {
    r.lines.erase(m.id);
    r.briefs.erase(m.id);
    // A key starting with "sid:" is built from the session id by durable_key when the session has
    // no durable key, so its address is not remembered.
    if (!m.durable.starts_with("sid:")) r.retired[m.durable] = Retired{m.id, now};
  }
  // Above the limit, the entries retired longest ago go first.
  while (r.retired.size() > kRetiredMax) {
    auto oldest = r.retired.begin();
    for (auto it = r.retired.begin(); it != r.retired.end(); ++it)
      if (it->second.at < oldest->second.at) oldest = it;
    r.retired.erase(oldest);
  }

  std::vector<Removal> out;
  out.reserve(gone.size());
  for (auto& m : gone) {
    Removal removal;
    // Undelivered messages are listed as the queue in delivery order, then those in pending, then
    // those from questions.
    removal.undelivered = drain(r, m.id, now);
    if (auto p = r.pending.find(m.id); p != r.pending.end()) {
      for (auto& e : p->second) removal.undelivered.push_back(std::move(e.q));
      r.pending.erase(p);
    }
    if (auto a = from_asks.find(m.id); a != from_asks.end()) {
      for (auto& q : a->second) removal.undelivered.push_back(std::move(q));
    }
    // The mailbox is moved only now because its id is needed for the lookups above.
    removal.mailbox = std::move(m);
    out.push_back(std::move(removal));
  }
  return out;
}

void mark_expired(Registry& r, const std::vector<Removal>& removals) {
  for (const auto& removal : removals)
    for (const auto& q : removal.undelivered)
      if (q.from.kind == Sender::Kind::Host) host_status(r, q.id, BusMessageStatus::Expired{});
}

}  // namespace ombrel_runner::bus::model
