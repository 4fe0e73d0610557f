// Delivery over plugin links: waiting messages written to a session's link
// in the bus's order, a check that the plugin takes each within its time,
// and what the plugin and the endpoint report back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runner/bus/bus.hpp"
#include "runner/bus/mail_text.hpp"
#include "runner/bus/model/deliver.hpp"
#include "runner/bus/model/held_lines.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/outcome.hpp"
#include "runner/bus/model/send.hpp"
#include "runner/bus/model/user_log.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;

namespace {

// Keeps on the pending entry whether its line offered the full text for a running turn. mail_brief
// reads this mark later to choose between a finished delivery and a short form. An unknown mailbox
// or id changes nothing.
void set_whole(model::Registry& r, const std::string& mailbox, std::string_view msg_id, bool whole) {
  auto it = r.pending.find(mailbox);
  if (it == r.pending.end()) return;
  for (auto& p : it->second)
    if (p.q.id == msg_id) p.whole = whole;
}

}  // namespace

std::optional<std::string> Bus::mailbox_id(const SessionId& session) {
  auto r = registry();
  for (const auto& m : r->mailboxes)
    if (m.session == session) return m.id;
  return std::nullopt;
}

// The bound sessions are copied out under the registry guard, and the links are asked only after
// it is released, so the bus lock is not held during calls into the link table. Offline mailboxes
// and those without a session are left out.
std::set<std::string, std::less<>> Bus::linked_mailboxes() {
  std::set<std::string, std::less<>> out;
  if (!links_) return out;
  std::vector<std::pair<std::string, SessionId>> bound;
  {
    auto r = registry();
    for (const auto& m : r->mailboxes)
      if (m.session && !m.offline_since) bound.emplace_back(m.id, *m.session);
  }
  for (const auto& [id, session] : bound)
    if (links_->mail_owner(session)) out.insert(id);
  return out;
}

// Only the head needs the registry, for the names of the sender and the chain. The text itself is
// built after the guard is gone.
ombrel_connector::wire::Mail Bus::mail_line(const model::Queued& message, bool takes_whole) {
  deliver::MailHead head;
  {
    auto r = registry();
    head = deliver::mail_head(*r, message);
  }
  return deliver::mail_line(head, message, takes_whole);
}

// An empty result from model::enqueue is passed on and nothing is written. Otherwise the flush
// follows once the guard is released, because flush_link takes the registry itself.
std::optional<std::uint32_t> Bus::enqueue_and_flush(const std::string& mailbox, const SessionId& session,
                                                    model::Queued message) {
  std::optional<std::uint32_t> n;
  {
    auto r = registry();
    n = model::enqueue(*r, mailbox, std::move(message));
  }
  if (n) flush_link(mailbox, session);
  return n;
}

// Without an owner for the session's mail this returns before touching the registry, so held lines
// and messages stay where they are. With one, the held lines go out, then old messages expire,
// then the messages the model picks are written.
void Bus::flush_link(const std::string& mailbox, const SessionId& session) {
  if (!links_) return;
  const auto owner = links_->mail_owner(session);
  if (!owner) return;

  // Held lines first, in order.
  std::vector<model::Line> lines;
  {
    auto r = registry();
    lines = model::take_lines(*r, mailbox);
  }
  // take_lines has handed these lines over, so a line that cannot be written must be given back
  // through hold_line. Each line is settled and committed by itself, and a failure does not stop
  // the loop.
  for (auto& line : lines) {
    ombrel_connector::wire::Mail mail;
    mail.id = line.id;
    mail.text = line.text;
    const bool ok = links_->send_mail(session, mail);
    {
      auto r = registry();
      if (ok) {
        model::note_turn(*r, mailbox, line.id, line.chain);
      } else {
        model::hold_line(*r, mailbox, std::move(line));
      }
    }
    commit();
  }

  // One time serves the whole pass: expiry, picking, and the write time handed to each watch.
  const std::uint64_t now = this->now();
  // Worked out before the guard below is taken, since linked_mailboxes takes the registry itself.
  const auto linked = linked_mailboxes();
  std::vector<model::Undelivered> expired;
  std::vector<model::Queued> picked;
  {
    auto r = registry();
    // Expiry and picking share one guard, so no other change to the registry comes between them.
    expired = model::expire_messages(*r, now, linked);
    picked = model::to_link(*r, mailbox, *owner, now);
  }
  if (!expired.empty() || !picked.empty()) commit();
  for (const auto& e : expired) tell_undelivered(e);

  const bool whole = links_->takes_whole(session);
  for (std::size_t i = 0; i < picked.size(); ++i) {
    const auto& q = picked[i];
    auto mail = mail_line(q, whole);
    {
      // The mark is set before the line is queued, because the plugin may report on the message as
      // soon as the line is out.
      auto r = registry();
      set_whole(*r, mailbox, q.id, mail.whole);
    }
    if (!links_->send_mail(session, mail)) {
      // The link is gone: everything in hand goes back to the queue.
      {
        auto r = registry();
        model::link_down(*r, mailbox);
      }
      commit();
      return;
    }
    log::info(kLogTarget, "bus: message written to the session's link",
              {{"mailbox", mailbox},
               {"msg", q.id},
               {"level", q.level.name()},
               {"short_form_offered", mail.brief.has_value()},
               {"whole", mail.whole}});
    watch_taken(mailbox, q.id, now);
  }
}

// The coroutine holds a shared pointer, so the bus lives at least until the timer has run. The ids
// are taken by value because they must outlast the caller's references. If the bus has no shared
// owner left, no watch starts.
void Bus::watch_taken(std::string mailbox, std::string msg_id, std::uint64_t written_at) {
  auto self = weak_from_this().lock();
  if (!self) return;
  auto task = [self, mailbox = std::move(mailbox), msg_id = std::move(msg_id),
               written_at]() -> asio::awaitable<void> {
    asio::steady_timer timer(self->ex_, self->timings_.not_taken);
    co_await timer.async_wait(asio::use_awaitable);
    bool requeued = false;
    {
      auto r = self->registry();
      requeued = model::not_taken(*r, mailbox, msg_id, written_at, self->now());
    }
    if (!requeued) co_return;
    log::info(kLogTarget, "bus: the plugin did not take a message in time, queued again",
              {{"mailbox", mailbox}, {"msg", msg_id}});
    self->commit();
  };
  // The closure is handed to co_spawn instead of being called here: the coroutine reads its
  // captures through the closure after the wait, and asio keeps the closure for as long as the
  // coroutine runs.
  asio::co_spawn(ex_, std::move(task), asio::detached);
}

// A report from a session without a mailbox is dropped, and one for a message the model does not
// hold leads to no commit.
void Bus::mail_taken(const SessionId& session, std::string_view msg_id) {
  const auto mailbox = mailbox_id(session);
  if (!mailbox) return;
  bool held = false;
  {
    auto r = registry();
    held = model::taken(*r, *mailbox, msg_id, now());
  }
  if (held) commit();
}

void Bus::mail_done(const SessionId& session, std::string_view msg_id, bool ok) {
  const auto mailbox = mailbox_id(session);
  if (!mailbox) return;
  if (ok) {
    delivered_over_link(*mailbox, session, msg_id, "prompt");
    return;
  }
  {
    auto r = registry();
    model::refused(*r, *mailbox, msg_id, now());
  }
  commit();
}

// The same report has two meanings. If the line was written as whole, the running turn has the
// full message and it is finished here. Otherwise only a short form was shown, which is recorded
// while the message itself is still to come.
void Bus::mail_brief(const SessionId& session, std::string_view msg_id) {
  const auto mailbox = mailbox_id(session);
  if (!mailbox) return;
  bool whole = false;
  std::optional<model::Queued> held;
  {
    auto r = registry();
    if (auto it = r->pending.find(*mailbox); it != r->pending.end()) {
      for (const auto& p : it->second) {
        if (p.q.id != msg_id) continue;
        // Copied, since the entry may change or go once the guard is released, and the level and
        // sender are needed after that.
        held = p.q;
        whole = p.whole;
      }
    }
  }
  if (held && whole) {
    delivered_over_link(*mailbox, session, msg_id, "turn");
    return;
  }
  if (!held) {
    log::debug(kLogTarget, "bus: a short form reported for a message not held", {{"mailbox", *mailbox}, {"msg", msg_id}});
    return;
  }
  log::info(kLogTarget, "bus: short form in the running turn",
            {{"mailbox", *mailbox}, {"msg", msg_id}, {"level", held->level.name()}});
  const auto [address, name] = party(held->from);
  bool recorded = false;
  {
    auto r = registry();
    recorded = model::briefed(*r, *mailbox, msg_id, name, now());
  }
  if (recorded) commit();
}

// Both ways of finishing end here: a prompt of its own, or a whole message in a running turn. If
// model::done yields nothing, as for an id no longer held, there is no receipt and no further
// flush.
void Bus::delivered_over_link(const std::string& mailbox, const SessionId& session, std::string_view msg_id,
                              std::string_view path) {
  std::optional<model::Queued> done;
  {
    auto r = registry();
    done = model::done(*r, mailbox, msg_id);
  }
  if (!done) return;
  const std::uint64_t now = this->now();
  // Clamped so that a clock set back gives 0 instead of wrapping: queued at 5000 and delivered at
  // 4000 counts as no wait.
  const std::uint64_t wait_ms = now > done->at ? now - done->at : 0;
  log::info(kLogTarget, "bus: message delivered over the link",
            {{"mailbox", mailbox}, {"msg", msg_id}, {"level", done->level.name()}, {"path", path}, {"wait_ms", wait_ms}});
  if (done->from.kind == Sender::Kind::Host) {
    auto r = registry();
    model::host_status(*r, msg_id, ombrel_proto::BusMessageStatus::Delivered{});
  }
  commit();
  if (done->from.kind != Sender::Kind::Host && !done->quiet) tell_delivered(done->from, done->id, mailbox, done->chain);
  // With this message finished, the model may have another one ready for the link.
  flush_link(mailbox, session);
}

void Bus::mail_withdrawn(const SessionId& session, std::string_view msg_id, bool withdrawn) {
  const auto mailbox = mailbox_id(session);
  if (!mailbox) return;
  bool applied = false;
  if (withdrawn) {
    {
      auto r = registry();
      applied = model::withdrawn(*r, *mailbox, msg_id);
    }
    if (applied) {
      commit();
      flush_link(*mailbox, session);
    }
  }
  std::optional<Withdrawal> waiter;
  {
    std::lock_guard lock(withdrawals_mutex_);
    // The mailbox must match as well as the id, so an answer from another session cannot use up
    // the waiter. The entry is moved out and erased under the mutex, so one answer at most reaches
    // it.
    if (auto it = withdrawals_.find(std::string(msg_id)); it != withdrawals_.end() && it->second.mailbox == *mailbox) {
      waiter = std::move(it->second);
      withdrawals_.erase(it);
    }
  }
  if (waiter) {
    // The waiter learns what the registry did, not what the plugin said: a plugin's yes for a
    // message the model could not withdraw is answered with false.
    waiter->reply->send(applied);
    return;
  }
  log::info(kLogTarget, "bus: a withdrawal answered after its time, or not asked of this session",
            {{"mailbox", *mailbox}, {"msg", msg_id}, {"withdrawn", withdrawn}, {"applied", applied}});
}

void Bus::link_up(const SessionId& session, const std::string& owner) {
  const auto mailbox = mailbox_id(session);
  if (!mailbox) return;
  std::vector<model::Queued> kept;
  {
    auto r = registry();
    kept = model::link_up(*r, *mailbox, owner);
  }
  commit();
  if (links_ && !kept.empty()) {
    // Asked again for this link, so a kept message may now be offered in another form than before,
    // and its mark is renewed to match. The kept messages are written before flush_link picks new
    // ones.
    const bool whole = links_->takes_whole(session);
    for (const auto& q : kept) {
      auto mail = mail_line(q, whole);
      {
        auto r = registry();
        set_whole(*r, *mailbox, q.id, mail.whole);
      }
      links_->send_mail(session, mail);
    }
    commit();
  }
  flush_link(*mailbox, session);
}

void Bus::link_down(const SessionId& session) {
  const auto mailbox = mailbox_id(session);
  if (!mailbox) return;
  {
    auto r = registry();
    model::link_down(*r, *mailbox);
  }
  commit();
}

}  // namespace ombrel_runner::bus
