/*
 * Decides what becomes of a message: refused, limited, held as a question to the user, queued, or
 * passed to the caller for delivery. send_in and send_from_provider check rates, rules and loops,
 * then hand over to admit, which checks the recipient's state and writes the sent note. The chain
 * of parties behind a message ties turns together: note_turn stores it when a turn begins,
 * turn_chain reads it back for the next message, and chain_loops tests it. Time windows are pruned
 * from the front, so `now` must not run backwards between calls.
 */
#include "runner/bus/model/send.hpp"

#include <algorithm>

#include "runner/bus/model/names.hpp"

namespace ombrel_runner::bus::model {

namespace {

using rules::Gate;

Outcome of(Outcome::Kind kind) {
  Outcome o;
  o.kind = kind;
  return o;
}

Outcome failed(std::string_view text) {
  Outcome o = of(Outcome::Kind::Failed);
  o.text = std::string(text);
  return o;
}

// Drops the entries of a shared window that are `span` old or older.
void prune_minute(Registry& r, std::uint64_t now) {
  while (!r.minute_window.empty() && r.minute_window.front().second + kMinuteMs <= now) r.minute_window.pop_front();
}

// Counts one message of `sender` in the per-minute window; false when it
// has reached its limit.
bool pass_minute(Registry& r, std::string_view sender, std::uint64_t now) {
  prune_minute(r, now);
  // The window is shared by all senders, so the count picks out this one's entries. A message over
  // the limit is not recorded and does not prolong the block.
  const auto count = std::count_if(r.minute_window.begin(), r.minute_window.end(),
                                   [&](const auto& e) { return e.first == sender; });
  if (static_cast<std::uint64_t>(count) >= r.limits.per_minute) return false;
  r.minute_window.emplace_back(std::string(sender), now);
  return true;
}

// An entry leaves once it is exactly kHourMs old, which frees its place in the limit at that
// moment.
void prune_hour(std::deque<std::uint64_t>& times, std::uint64_t now) {
  while (!times.empty() && times.front() + kHourMs <= now) times.pop_front();
}

std::string_view kind_of(const Registry& r, std::string_view address) {
  if (const auto* m = by_id(r, address)) return m->kind;
  // Anything that is not a mailbox is taken for a provider, so the address must have been looked
  // up before.
  return "provider";
}

Outcome ask_about(Registry& r, std::string_view msg_id, std::string_view from, std::string_view to,
                  std::string_view text, const Chain& chain, BusLevel level, bool no_always_allow,
                  std::uint64_t now) {
  Ask ask;
  ask.id = std::string(msg_id);
  ask.from = std::string(from);
  ask.at = now;
  // The question keeps the text, chain and lowered level, so the message can be judged and sent on
  // later without its sender. It goes under the message's own id, which is how cancel and
  // status_of find it.
  ask.what.value = AskWhat::Message{std::string(to), std::string(text), chain, level, no_always_allow};
  r.asks.push_back(std::move(ask));
  Outcome o = of(Outcome::Kind::Asked);
  o.msg_id = std::string(msg_id);
  return o;
}

}  // namespace

Chain chain_then(const Chain& chain, const Sender& sender) {
  Chain out = chain;
  if (sender.kind != Sender::Kind::Host) out.via.push_back(sender.id);
  // `counted` says how many of the newest entries chain_loops looks at, and cannot exceed the
  // list. Via [A] with counted 0 and sender B gives [A, B] with 1; a user's message adds no entry,
  // so [A, B] with 2 stays at 2.
  out.counted = std::min<std::uint64_t>(out.via.size(), chain.counted + 1);
  return out;
}

bool chain_loops(const Chain& chain, std::string_view party) {
  const auto n = std::min<std::uint64_t>(chain.via.size(), chain.counted);
  if (n >= 2) {
    // The newest entry is left out so that a party can answer whoever just wrote to it. With via
    // [A, B] and both counted, sending to B passes and sending to A is a loop; with [A, B, A] and
    // 3 counted, A is found in the first place and even the answer to A loops.
    const auto end = chain.via.end() - 1;
    const auto begin = chain.via.end() - static_cast<std::ptrdiff_t>(n);
    if (std::find(begin, end, party) != end) return true;
  }
  // Six counted hops are treated as a loop even when no party repeats.
  return n >= 6;
}

// `level` is both input and result: it is lowered to what the rules allow, and the caller sees the
// lowered value.
Outcome send_in(Registry& r, const rules::BusRules& settings, const Sender& from, std::string_view to,
                std::string_view text, std::uint64_t now, std::string_view msg_id, const std::optional<std::string>& re,
                const std::optional<Chain>& chain, BusLevel& level) {
  const bool to_host = to == "host";
  if (!to_host && !by_id(r, to) && !provider_by_id(r, to)) return of(Outcome::Kind::Unknown);
  // The user's messages skip the rate limit, rules and loop check below. Providers have their own
  // entry in send_from_provider, which makes those checks itself.
  if (from.kind != Sender::Kind::Mailbox) return admit(r, from, to, text, now, msg_id, chain.value_or(Chain{}), level);

  // Counted before anything else is judged, so answers and messages that are later refused use up
  // the minute's allowance too.
  if (!pass_minute(r, from.id, now)) return of(Outcome::Kind::Limited);
  const bool answer = is_answer(r, from, to, re);
  // A session may write to the user in reply to a message from the user, and not on its own
  // initiative.
  if (to_host) return answer ? of(Outcome::Kind::HostAnswer) : failed(kHostNotWritten);

  const Gate gate = provider_by_id(r, to) ? Gate::internal_stone : Gate::internal;
  const auto decision =
      rules::decide(settings, gate, {from.id, kind_of(r, from.id)}, {to, kind_of(r, to)});
  const bool loops = chain && chain_loops(*chain, to);
  level = std::min(level, decision.max_level);

  if (decision.action == rules::Action::Deny) {
    Outcome o = of(Outcome::Kind::Refused);
    o.why = decision.why;
    return o;
  }
  // An answer gets past an "ask" rule, but neither past a Deny above nor past a loop.
  if ((decision.action == rules::Action::Ask && !answer) || loops) {
    if (r.asks.size() >= r.limits.open_asks) return of(Outcome::Kind::Limited);
    return ask_about(r, msg_id, from.id, to, text, chain.value_or(Chain{}), level, false, now);
  }
  return admit(r, from, to, text, now, msg_id, chain.value_or(Chain{}), level);
}

Outcome send_from_provider(Registry& r, const rules::BusRules& settings, std::string_view provider,
                           std::string_view to, std::string_view text, std::uint64_t now, std::string_view msg_id,
                           const std::optional<std::string>& re, bool asks_always, BusLevel& level) {
  const auto* party = provider_by_id(r, provider);
  // The link must be Up, so program providers and disconnected ones are turned away here.
  if (party == nullptr || party->link != Provider::Up) return of(Outcome::Kind::Unknown);
  const std::uint32_t max_per_hour = party->max_per_hour;
  if (!pass_minute(r, provider, now)) return of(Outcome::Kind::Limited);
  auto& hour = r.from_provider_hour[std::string(provider)];
  prune_hour(hour, now);
  if (hour.size() >= max_per_hour) return of(Outcome::Kind::HourLimited);
  // Recorded before the recipient is looked up, so messages to unknown addresses count towards the
  // hour as well.
  hour.push_back(now);

  const auto* mailbox = by_id(r, to);
  // Missing, without consent and online with mail off all give the same answer. An offline mailbox
  // passes even with mail off, and admit then queues for it.
  if (mailbox == nullptr || mailbox->no_consent || (!mailbox->offline_since && mailbox->mail_off)) {
    return of(Outcome::Kind::Unknown);
  }

  // The thread this answers: the note `re` names, and the newest note from
  // the recipient to this provider within ten minutes.
  const Sender recipient = Sender::mailbox(mailbox->id);
  const SentNote* named = nullptr;
  const SentNote* recent = nullptr;
  for (auto it = r.sent_log.rbegin(); it != r.sent_log.rend(); ++it) {
    if (it->from != recipient || it->to != provider) continue;
    if (re && named == nullptr && it->id == *re) named = &*it;
    // A note written at time 0 still counts at 599,999 ms and no longer at 600,000. The walk runs
    // from the newest note, so the first hit is kept.
    if (recent == nullptr && it->at + 600'000 > now) recent = &*it;
  }
  std::optional<Chain> chain;
  if (named && recent) {
    auto a = chain_then(named->chain, named->from);
    auto b = chain_then(recent->chain, recent->from);
    // The longer chain wins, so naming an old note does not hide the hops of the current exchange
    // from the loop check. On equal length the recent one is taken.
    chain = a.via.size() > b.via.size() ? std::move(a) : std::move(b);
  } else if (named || recent) {
    const auto* note = named ? named : recent;
    chain = chain_then(note->chain, note->from);
  }

  const auto decision =
      rules::decide(settings, rules::Gate::stone_internal, {provider, "provider"}, {to, mailbox->kind});
  level = std::min(level, decision.max_level);
  const bool loops = chain && chain_loops(*chain, to);
  if (decision.action == rules::Action::Deny) {
    Outcome o = of(Outcome::Kind::Refused);
    o.why = decision.why;
    return o;
  }
  if (decision.action == rules::Action::Ask || asks_always || loops) {
    const auto own = std::count_if(r.asks.begin(), r.asks.end(), [&](const Ask& a) { return a.from == provider; });
    // The provider's own cap sits beside the shared one, so a single provider cannot have more
    // than kProviderAsksMax questions open.
    if (static_cast<std::size_t>(own) >= kProviderAsksMax || r.asks.size() >= r.limits.open_asks) {
      return of(Outcome::Kind::Limited);
    }
    return ask_about(r, msg_id, provider, to, text, chain.value_or(Chain{}), level, asks_always, now);
  }
  return admit(r, Sender::provider(std::string(provider)), to, text, now, msg_id, chain.value_or(Chain{}), level);
}

// Applies no rules of its own: the callers have judged the message, and what is left is the
// recipient's state and its limits.
Outcome admit(Registry& r, const Sender& from, std::string_view to, std::string_view text, std::uint64_t now,
              std::string_view msg_id, const Chain& chain, BusLevel level) {
  if (auto* party = provider_by_id(r, to)) {
    auto& hour = r.to_provider_hour[party->id];
    prune_hour(hour, now);
    if (hour.size() >= party->max_per_hour) return of(Outcome::Kind::HourLimited);
    // A message to a provider whose link is neither Up nor Program does not use up its hour,
    // though it is still noted as sent.
    if (party->link == Provider::Up || party->link == Provider::Program) hour.push_back(now);
    note_sent(r, from, msg_id, to, chain, now);
    Outcome o = of(Outcome::Kind::ToProvider);
    o.mailbox = party->id;
    return o;
  }
  auto* mailbox = by_id(r, to);
  if (mailbox == nullptr) return of(Outcome::Kind::Unknown);
  if (mailbox->no_consent) return failed(kNoConsent);
  const bool online = !mailbox->offline_since;
  if (online && !mailbox->mail_off) {
    // Online without a bound session leaves nothing to deliver to, so it is reported like a
    // missing mailbox.
    if (!mailbox->session) return of(Outcome::Kind::Unknown);
    // Nothing is queued on this path; the outcome names the session and the caller does the
    // delivery.
    note_sent(r, from, msg_id, to, chain, now);
    Outcome o = of(Outcome::Kind::Deliver);
    o.mailbox = mailbox->id;
    o.chain = chain;
    o.session = *mailbox->session;
    return o;
  }
  std::uint64_t deadline = now + r.limits.message_life_ms;
  // The mailbox may expire before the message does: with now 1,000, a life of 500 and a mailbox
  // ending at 1,200, the deadline is 1,200 and not 1,500.
  if (auto ends = expires_at_ms(*mailbox)) deadline = std::min(deadline, *ends);
  Queued q;
  q.id = std::string(msg_id);
  q.from = from;
  q.text = std::string(text);
  q.at = now;
  q.chain = chain;
  q.level = level;
  const bool mail_off = online && mailbox->mail_off;
  const std::string id = mailbox->id;
  auto position = enqueue(r, id, std::move(q));
  // No note is written for a full queue, so status_of does not take the rejected message for a
  // sent one.
  if (!position) {
    Outcome o = of(Outcome::Kind::Full);
    o.mail_off = mail_off;
    return o;
  }
  note_sent(r, from, msg_id, to, chain, now);
  Outcome o = of(Outcome::Kind::Queued);
  o.deadline = deadline;
  o.msg_id = std::string(msg_id);
  o.position = *position;
  o.mail_off = mail_off;
  return o;
}

std::optional<std::uint32_t> enqueue(Registry& r, const std::string& mailbox, Queued message) {
  std::size_t n = 0;
  // Messages in the session's hands count too, because a refusal puts them back in this queue.
  if (auto p = r.pending.find(mailbox); p != r.pending.end()) n += p->second.size();
  auto q = r.queues.find(mailbox);
  if (q != r.queues.end()) n += q->second.size();
  if (n >= r.limits.queue_max) {
    if (q != r.queues.end() && q->second.empty()) r.queues.erase(q);
    return std::nullopt;
  }
  r.queues[mailbox].push_back(std::move(message));
  // The position includes those in hand: with two pending and three queued, the new message is
  // number 6.
  return static_cast<std::uint32_t>(n + 1);
}

void note_sent(Registry& r, const Sender& from, std::string_view id, std::string_view to, const Chain& chain,
               std::uint64_t now) {
  while (r.sent_log.size() >= kSentLogMax) r.sent_log.pop_front();
  // Starts as not delivered; mark_delivered sets the flag when the turn begins.
  r.sent_log.push_back(SentNote{from, std::string(id), std::string(to), chain, now, false});
}

bool is_answer(const Registry& r, const Sender& from, std::string_view to, const std::optional<std::string>& re) {
  if (!re || from.kind != Sender::Kind::Mailbox) return false;
  // Only a reply to the user or to a provider passes without the user's
  // question: a session answering another session is still a message the
  // user's "ask" rule or gate holds for them.
  Sender party;
  if (to == "host") {
    party = Sender::host();
  } else if (provider_by_id(r, to)) {
    party = Sender::provider(std::string(to));
  } else {
    return false;
  }
  // The note must run the other way, from that party to this sender. Once it has dropped out of
  // the bounded log, a reply to it no longer counts as an answer.
  return std::any_of(r.sent_log.begin(), r.sent_log.end(),
                     [&](const SentNote& n) { return n.id == *re && n.to == from.id && n.from == party; });
}

Chain turn_chain(const Registry& r, std::string_view mailbox, const std::optional<std::string>& re) {
  const auto* m = by_id(r, mailbox);
  // Without `re` the message starts a new chain.
  if (!re || m == nullptr || m->turns.empty()) return {};
  for (auto it = m->turns.rbegin(); it != m->turns.rend(); ++it)
    if (it->id == *re) return it->next;
  // An id that matches no remembered turn falls back to the newest turn's chain, so a wrong or old
  // `re` does not reset the hop count.
  return m->turns.back().next;
}

void note_turn(Registry& r, std::string_view mailbox, std::string_view id, const Chain& chain) {
  auto* m = by_id(r, mailbox);
  if (m == nullptr) return;
  // The oldest turns fall away beyond kTurnsMax, which is why turn_chain needs its fallback.
  m->turns.push_back(Turn{std::string(id), chain});
  while (m->turns.size() > kTurnsMax) m->turns.erase(m->turns.begin());
}

}  // namespace ombrel_runner::bus::model
