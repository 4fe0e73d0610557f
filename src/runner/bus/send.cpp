// Sending a message: the registry decides it, the engine delivers it by its
// recipient, answers the sender, notes what concerns the user in the user's
// log, and saves.
#include "runner/bus/mail_text.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/outcome.hpp"
#include "runner/bus/model/send.hpp"
#include "runner/bus/model/user_log.hpp"
#include "runner/bus/rules/why.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;
using ombrel_connector::bus::Answer;
using ombrel_connector::bus::FullWhy;

namespace {

// The two limit texts go to denied(); the sender itself gets an Answer::Limited without a reason.
constexpr std::string_view kLimitMinute = "limit: messages per minute, or too many questions waiting";
constexpr std::string_view kLimitHour = "limit: the provider's messages per hour";
constexpr std::string_view kProviderNotConnected = "the provider is not connected";
constexpr std::string_view kNotRunning = "the session is not running";

}  // namespace

// Opens its own registry handle for ordinary addresses, so send() calls it after the handle used
// for the decision has gone out of scope.
std::pair<std::string, std::string> Bus::party_id(std::string_view id) {
  if (id == deliver::kBusAddress) return {"bus", "bus"};
  if (id == deliver::kHostAddress) return {"host", deliver::own_host_label()};
  auto r = registry();
  return {std::string(id), deliver::party_name(*r, id)};
}

std::pair<std::string, std::string> Bus::party(const Sender& sender) {
  if (sender.kind == Sender::Kind::Host) return {"host", deliver::own_host_label()};
  return party_id(sender.id);
}

// `facts` is a reference held by a coroutine: the caller must keep the map alive until the send
// has finished, across both waits. No registry handle is held while either co_await is pending.
asio::awaitable<Answer> Bus::send(Sender from, std::optional<Chain> chain, std::string to, std::string text,
                                  const LiveFacts& facts, std::optional<std::string> re, std::uint64_t connection,
                                  bool asks_always, ombrel_proto::BusLevel level, std::optional<std::string> given_id) {
  const std::string msg_id = given_id ? std::move(*given_id) : new_id("m");
  // One snapshot of the rules serves the whole decision; without a settings source, a default
  // BusRules is used.
  const auto settings = settings_ ? settings_->load() : std::make_shared<const runner_settings::BusRules>();
  const std::uint64_t now = this->now();
  // Kept because the decision may lower `level` itself; the comparison after it needs the level
  // the sender asked for.
  const ombrel_proto::BusLevel asked_level = level;

  // A message of the user's log can be delivered, on another thread, before
  // its entry is written at the end: the registry keeps the status it
  // reaches until then, and forgets it however this send ends.
  const bool user_log = from.kind == Sender::Kind::Host || to == deliver::kHostAddress;
  // Holds a reference to msg_id, so it must be declared after it and is destroyed before it. Its
  // destructor opens a registry handle of its own and runs after the log entry at the end has been
  // written.
  struct Sending {
    Bus& bus;
    const std::string& id;
    bool on;
    ~Sending() {
      if (!on) return;
      auto r = bus.registry();
      model::host_sent(*r, id);
    }
  } sending{*this, msg_id, user_log};

  // The decision.
  model::Outcome outcome;
  // Copied out during the decision, so that the answers and deadlines below use the same limits
  // the registry had at that moment.
  std::uint64_t queue_max = 0, queue_window = 0;
  {
    auto r = registry();
    if (user_log) model::host_sending(*r, msg_id);
    queue_max = r->limits.queue_max;
    queue_window = r->limits.message_life_ms;
    if (from.kind == Sender::Kind::Provider) {
      // Only the provider's current connection may send for it: a line on a
      // replaced connection is refused (and not reported as a denial).
      bool current = false;
      {
        // The connection table stays locked just for this lookup; the inner block ends before the
        // model call.
        std::lock_guard conns(provider_conns_mutex_);
        auto it = provider_conns_.find(from.id);
        current = it != provider_conns_.end() && it->second.number == connection;
      }
      if (!current) {
        outcome.kind = model::Outcome::Kind::Failed;
        outcome.text = std::string(kProviderNotConnected);
      } else {
        outcome = model::send_from_provider(*r, *settings, from.id, to, text, now, msg_id, re, asks_always, level);
      }
    } else {
      outcome = model::send_in(*r, *settings, from, to, text, now, msg_id, re, chain, level);
    }
  }
  // Empty when the message keeps the level asked for; the answers that carry it can then tell the
  // sender about a reduction.
  const std::optional<ombrel_proto::BusLevel> lowered =
      level < asked_level ? std::optional<ombrel_proto::BusLevel>(level) : std::nullopt;
  std::string to_name;
  {
    auto [address, name] = party_id(to);
    if (to == deliver::kHostAddress) {
      to_name = name;
    } else {
      to_name = deliver::peer_name(name, to);
      // When peer_name() has nothing better than the address, the name is left empty so that the
      // answer does not show the address twice.
      if (to_name == to) to_name.clear();
    }
  }

  // The message as it waits in the recipient's queue.
  auto queued = [&](bool coming_up) {
    // Built after the decision, so it takes the possibly lowered level and the chain of the
    // outcome. The text is copied, because the log entry still needs it.
    model::Queued q;
    q.id = msg_id;
    q.from = from;
    q.text = text;
    q.at = now;
    q.level = level;
    q.chain = outcome.chain;
    q.coming_up = coming_up;
    return q;
  };

  using K = model::Outcome::Kind;
  Answer answer;
  switch (outcome.kind) {
    case K::Deliver: {
      const auto found = facts.find(outcome.session);
      if (found != facts.end() && !found->second.codex) {
        const bool has_link = links_ && links_->mail_owner(outcome.session).has_value();
        const auto n = enqueue_and_flush(outcome.mailbox, outcome.session, queued(false));
        // An empty result means the queue took nothing. Busy is given as the reason just when a
        // link exists; otherwise the Full answer has none.
        if (!n) {
          answer.value = Answer::Full{queue_max, has_link ? std::optional(FullWhy::Busy) : std::nullopt};
        } else {
          bool written = false;
          if (has_link) {
            auto r = registry();
            // With a link, the flush may have written this very message already; then the answer
            // is Sent. Without one, `written` stays false and the answer is Queued.
            written = model::quiet_if_sent(*r, outcome.mailbox, msg_id);
          }
          if (written) {
            answer.value = Answer::Sent{msg_id, to_name, lowered};
          } else {
            Answer::Queued a;
            a.msg_id = msg_id;
            a.queued = *n;
            a.queue_max = queue_max;
            a.to_name = to_name;
            a.no_link = !has_link;
            a.behind = has_link;
            // A deadline is given just for the case without a link: with now 1000 and a window of
            // 300000 it is 301000.
            if (!has_link) a.expires_at_ms = now + queue_window;
            a.level = lowered;
            answer.value = std::move(a);
          }
        }
      } else if (found != facts.end() && found->second.thread && !found->second.coming_up) {
        // A Codex session that is up: `codex queue` hands the message over now.
        auto done = co_await queue_to_codex(found->second, text, codex_sender(from), msg_id);
        if (done) {
          answer.value = Answer::Delivered{msg_id, to_name, lowered};
        } else {
          answer.value = Answer::Failed{done.error().message()};
        }
      } else if (found != facts.end()) {
        // A Codex session still coming up: it takes the message once it is
        // up, from the tick's flush.
        const bool coming_up = true;
        // A session that has no thread yet lands here as well as one marked coming_up, since the
        // branch above needs a thread and a finished start.
        std::optional<std::uint32_t> n;
        {
          auto r = registry();
          n = model::enqueue(*r, outcome.mailbox, queued(coming_up));
        }
        if (!n) {
          answer.value = Answer::Full{queue_max, FullWhy::Busy};
        } else {
          Answer::Queued a;
          a.msg_id = msg_id;
          a.queued = *n;
          a.queue_max = queue_max;
          a.to_name = to_name;
          a.coming_up = coming_up;
          a.expires_at_ms = now + queue_window;
          a.level = lowered;
          answer.value = std::move(a);
        }
      } else {
        // The registry chose this session but the live facts do not have it, so the message fails
        // without being queued.
        answer.value = Answer::Failed{std::string(kNotRunning)};
      }
      break;
    }
    case K::Queued: {
      Answer::Queued a;
      a.msg_id = msg_id;
      // The deadline comes from the outcome here, not from now plus the window as in the Deliver
      // branches.
      a.expires_at_ms = outcome.deadline;
      a.queued = outcome.position;
      a.queue_max = queue_max;
      a.to_name = to_name;
      a.mail_off = outcome.mail_off;
      a.level = lowered;
      answer.value = std::move(a);
      break;
    }
    case K::Full:
      answer.value = Answer::Full{queue_max, outcome.mail_off ? std::optional(FullWhy::MailOff) : std::nullopt};
      break;
    case K::Unknown: answer.value = Answer::Unknown{to, {}}; break;
    case K::Asked: {
      bool offline = false;
      {
        auto r = registry();
        // A recipient that is no mailbox is not found, and `offline` then stays false.
        if (const auto* m = model::by_id(*r, to)) offline = m->offline_since.has_value();
      }
      answer.value = Answer::Asked{msg_id, offline, to_name, now + queue_window, lowered};
      break;
    }
    case K::Refused:
      denied(from, to, outcome.why.message());
      answer.value = Answer::Refused{rules::refused_text(to, outcome.why)};
      break;
    // This Failed outcome becomes a Refused answer, so unlike Answer::Failed it gets no status
    // below and leaves no log entry.
    case K::Failed: answer.value = Answer::Refused{outcome.text}; break;
    case K::Limited:
      denied(from, to, kLimitMinute);
      answer.value = Answer::Limited{};
      break;
    case K::HourLimited:
      denied(from, to, kLimitHour);
      answer.value = Answer::Limited{};
      break;
    // Nothing is handed over at this point; the Delivered answer gives the log entry below its
    // status.
    case K::HostAnswer: answer.value = Answer::Delivered{msg_id, to_name, lowered}; break;
    case K::ToProvider: {
      const std::string address = outcome.mailbox;
      auto handed = co_await to_provider(address, from, text, msg_id, re);
      // A value here is the reason for a failure and an empty result means success, the reverse of
      // the test on `done` above.
      if (handed) {
        answer.value = Answer::Failed{std::move(*handed)};
      } else {
        answer.value = Answer::Delivered{msg_id, to_name, lowered};
      }
      break;
    }
  }

  // The user's log.
  if (user_log) {
    // Stays empty for Asked, Refused, Limited, Full and Unknown, which therefore add no entry.
    // Sent is logged as Queued, because being written to a link is not yet a delivery.
    std::optional<ombrel_proto::BusMessageStatus> status;
    if (std::holds_alternative<Answer::Sent>(answer.value)) {
      status = ombrel_proto::BusMessageStatus::Queued{now + queue_window};
    } else if (std::holds_alternative<Answer::Delivered>(answer.value)) {
      status = ombrel_proto::BusMessageStatus::Delivered{};
    } else if (const auto* q = std::get_if<Answer::Queued>(&answer.value)) {
      status = ombrel_proto::BusMessageStatus::Queued{q->expires_at_ms};
    } else if (const auto* f = std::get_if<Answer::Failed>(&answer.value)) {
      status = ombrel_proto::BusMessageStatus::Failed{f->reason};
    }
    if (status) {
      // Both names are looked up before the handle for log_host() is opened, since party() and
      // party_id() open their own.
      auto [from_address, from_name] = party(from);
      auto [to_address, to_party_name] = party_id(to);
      ombrel_proto::BusMessage entry{msg_id, now, from_address, from_name, to_address, to_party_name, text, re,
                                     std::move(*status)};
      auto r = registry();
      model::log_host(*r, std::move(entry));
    }
  }
  // Runs for refusals and failures as well, and after the log entry, so the entry is part of the
  // same commit.
  commit();
  co_return answer;
}

}  // namespace ombrel_runner::bus
