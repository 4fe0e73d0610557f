// Questions to the user: taking, putting back, telling the asker, and
// carrying out the user's answer to a question about a message.
#include "runner/bus/asks.hpp"

#include <fmt/format.h>

#include "runner/bus/bus.hpp"
#include "runner/bus/model/mailboxes.hpp"
#include "runner/bus/model/deliver.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/send.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;

namespace {

// Receipt kinds the answers send.
constexpr std::uint8_t kNoConsentReceipt = 4;
// These numbers reach deliver::receipt_text as its kind and choose the wording there, so they must
// stay in step with it and with the kinds used in bus.cpp.
constexpr std::uint8_t kRefusedReceipt = 6;
constexpr std::uint8_t kGoneReceipt = 7;
constexpr std::uint8_t kNotTakenReceipt = 8;
constexpr std::uint8_t kTooLongReceipt = 9;

constexpr std::string_view kHourFull = "the provider took all it takes this hour; the message is dropped";
constexpr std::string_view kRecipientGone = "the recipient is gone; the message is dropped";

// Rebuilds the sender from the bare address kept in the question. The kind matters later: receipts
// go out to mailbox senders and are skipped for others.
Sender asker(std::string_view from) {
  return model::is_provider_address(from) ? Sender::provider(std::string(from)) : Sender::mailbox(std::string(from));
}

std::string already_waiting(std::string_view who, std::uint32_t queue_max) {
  return fmt::format("{} already has {} messages waiting; the message is dropped", who, queue_max);
}

}  // namespace

// Whatever is neither a message nor a spawn is worded as ending the session, so a new kind of
// question needs its own branch here. Example: "not approved: your request a-1 to end your session
// — nobody answered it in 5 minutes".
std::string ask_notice(const model::Ask& ask, bool approved, std::string_view reason) {
  std::string words;
  if (const auto* m = std::get_if<ombrel_proto::AskWhat::Message>(&ask.what.value)) {
    words = fmt::format("to deliver your message to {}", m->to);
  } else if (const auto* s = std::get_if<ombrel_proto::AskWhat::Spawn>(&ask.what.value)) {
    words = fmt::format("to start a {} session in {}", s->session_type, s->cwd);
  } else {
    words = "to end your session";
  }
  return fmt::format("{}: your request {} {} — {}", approved ? "approved" : "not approved", ask.id, words, reason);
}

// Finding and erasing happen under one guard, which is what lets just one of two answers get the
// question. The guard ends before commit, because commit takes the registry lock itself. An
// unknown id gives nothing and saves nothing.
std::optional<model::Ask> Bus::take_ask(std::string_view id) {
  std::optional<model::Ask> taken;
  {
    auto r = registry();
    auto it = std::find_if(r->asks.begin(), r->asks.end(), [&](const model::Ask& a) { return a.id == id; });
    if (it != r->asks.end()) {
      taken = std::move(*it);
      r->asks.erase(it);
    }
  }
  if (taken) commit();
  return taken;
}

// The question goes to the end of the list, not back to its former place.
void Bus::put_back(model::Ask ask) {
  {
    auto r = registry();
    r->asks.push_back(std::move(ask));
  }
  commit();
}

void Bus::tell_ask(const model::Ask& ask, bool approved, std::string_view reason) {
  // A question about a message hands its chain on to the receipt; for other questions the chain is
  // left empty.
  Chain chain;
  if (const auto* m = std::get_if<ombrel_proto::AskWhat::Message>(&ask.what.value)) chain = m->chain;
  // A provider asker is never told: receipts reach sessions only.
  send_receipt(asker(ask.from), ask_notice(ask, approved, reason), std::move(chain));
}

// Answers true for an unknown mailbox, the cautious side. A recorded agent takes precedence over
// the mailbox's kind, and "claude" is the one value that gives false.
bool Bus::asks_always(std::string_view mailbox) {
  auto r = registry();
  const auto* m = model::by_id(*r, mailbox);
  if (m == nullptr) return true;
  const std::string& kind = m->agent ? *m->agent : m->kind;
  return kind != "claude";
}

// Carries out the answer to a question already taken from the list. The result is a text for the
// user; none means there is nothing to report, not that the message has arrived. The question is
// taken by value because the coroutine may be suspended after the caller's own copy is gone.
asio::awaitable<std::optional<std::string>> Bus::answer_message(model::Ask ask, bool allow) {
  const LiveFacts facts = co_await reconcile();
  const auto* what = std::get_if<ombrel_proto::AskWhat::Message>(&ask.what.value);
  if (what == nullptr) co_return std::string(kNotAboutAMessage);
  const Sender from = asker(ask.from);
  const std::string to = what->to;
  const Chain chain = what->chain;

  // What the sender is told once the answer is carried out.
  bool delivered = false;
  std::optional<std::uint8_t> receipt;
  std::uint64_t over = 0;
  std::optional<std::string> for_user;

  if (!allow) {
    receipt = kRefusedReceipt;
  } else {
    // A provider that was removed, or given a new credential at the
    // question's time or later, neither takes what was asked for it before
    // nor has what it sent under its old credential let through: a renewal
    // is how the user cuts off a credential that leaked.
    if (model::is_provider_address(ask.from) || model::is_provider_address(to)) {
      bool gone = false;
      {
        auto r = registry();
        auto gone_since = [&](const std::string& address) {
          if (!model::is_provider_address(address)) return false;
          const auto* p = model::provider_by_id(*r, address);
          // The question's own time counts as too late: for a question asked at 1000, a change at
          // 1000 cuts it off and one at 999 does not.
          auto since = [&](const std::optional<std::uint64_t>& at) { return at && *at >= ask.at; };
          return p == nullptr || p->link == model::Provider::Program || since(p->revoked_at) ||
                 since(p->replaced_at_ms);
        };
        gone = gone_since(ask.from) || gone_since(to);
      }
      if (gone) co_return std::string(kProviderGoneSince);
    }
    const std::uint64_t now = this->now();
    model::Outcome outcome;
    std::uint32_t queue_max = 0;
    {
      auto r = registry();
      // Copied under the guard because the texts for the user are put together after it is
      // released.
      queue_max = r->limits.queue_max;
      outcome = model::admit(*r, from, to, what->text, now, ask.id, chain, what->level);
    }
    model::Queued message;
    // The message goes under the question's id, the same id the receipts below name, so the sender
    // can match them.
    message.id = ask.id;
    message.from = from;
    message.text = what->text;
    // Stamped with the time of the answer, so the wait for the user is not part of the message's
    // age.
    message.at = now;
    message.level = what->level;
    // Only a Deliver outcome supplies a chain to use here; otherwise the question's own chain
    // stays.
    message.chain = outcome.kind == model::Outcome::Kind::Deliver ? outcome.chain : chain;

    // For messages let through that cannot be handed over yet. It takes the registry lock itself,
    // so no guard may be held when it is called, and it sets no receipt: the sender hears nothing
    // at this point.
    auto keep_queued = [&](std::string_view why, bool coming_up) {
      message.coming_up = coming_up;
      {
        auto r = registry();
        model::requeue(*r, outcome.mailbox, {message});
      }
      log::debug(kLogTarget, "bus: let through but not taken yet, queued", {{"msg", ask.id}, {"why", why}});
    };

    using K = model::Outcome::Kind;
    switch (outcome.kind) {
      case K::ToProvider: {
        const std::string address = outcome.mailbox;
        // Reads the reverse of what one may expect: a value is the reason the provider did not
        // take the message, and no value means it was delivered.
        auto handed = co_await to_provider(address, from, what->text, ask.id, std::nullopt);
        if (handed) {
          receipt = kNotTakenReceipt;
          for_user = std::move(*handed);
        } else {
          delivered = true;
        }
        break;
      }
      case K::Deliver: {
        const auto found = facts.find(outcome.session);
        if (found == facts.end()) {
          keep_queued(deliver::kSessionNotRunning, false);
        } else if (found->second.codex) {
          const SessionFacts& f = found->second;
          // Without a thread, or while the session is still coming up, there is nothing to hand
          // the message to yet, so it waits with coming_up set.
          if (!f.thread) {
            keep_queued(deliver::kNoThreadYet, true);
          } else if (f.coming_up) {
            keep_queued(deliver::kStillComingUp, true);
          } else {
            auto done = co_await queue_to_codex(f, what->text, codex_sender(from), ask.id);
            if (done) {
              delivered = true;
            } else if (done.error().kind == deliver::NotHanded::Kind::TooLong) {
              receipt = kTooLongReceipt;
              over = done.error().over;
              for_user = done.error().message();
            } else {
              keep_queued(done.error().message(), false);
            }
          }
        } else {
          // Used for the wording alone, and read before the message is enqueued. Without a link
          // table the recipient counts as offline.
          const bool linked = links_ && links_->mail_owner(outcome.session).has_value();
          // Success sets neither `delivered` nor a receipt: the message is with the link or still
          // waiting, so the sender is told nothing here.
          if (!enqueue_and_flush(outcome.mailbox, outcome.session, message)) {
            receipt = kNotTakenReceipt;
            for_user = already_waiting(linked ? "the recipient is online and" : "the recipient is offline and",
                                       queue_max);
          }
        }
        break;
      }
      // Nothing is left to do: no receipt goes out and the user gets no text.
      case K::Queued: break;
      case K::Full:
        receipt = kNotTakenReceipt;
        for_user = already_waiting(outcome.mail_off ? "the recipient's mail is off and it" : "the recipient is offline and",
                                   queue_max);
        break;
      case K::Failed:
        // The one failure admission gives: the recipient's agent lacks consent.
        receipt = kNoConsentReceipt;
        for_user = std::string(model::kNoConsent);
        break;
      case K::HourLimited:
        receipt = kNotTakenReceipt;
        for_user = std::string(kHourFull);
        break;
      // The remaining outcomes are all reported as a recipient that is gone.
      default:
        receipt = kGoneReceipt;
        for_user = std::string(kRecipientGone);
        break;
    }
  }

  // One commit covers the registry changes of whichever branch ran. It comes after the guards have
  // ended and before the sender is told.
  commit();
  if (delivered) {
    tell_delivered(from, ask.id, to, chain);
  } else if (receipt) {
    // `over` is zero except for a message that was too long.
    tell_undelivered(from, ask.id, to, chain, *receipt, over);
  }
  // "ok" means there was no text for the user, so a plain refusal is logged with allow false and
  // ok true.
  log::info(kLogTarget, "bus: question about a message answered",
            {{"msg", ask.id}, {"allow", allow}, {"ok", !for_user.has_value()}});
  co_return for_user;
}

}  // namespace ombrel_runner::bus
