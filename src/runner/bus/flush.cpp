// Flushing queued mail: every mailbox with something waiting and a live
// session now gets it by the way its session takes mail. A Claude Code
// session through its plugin link; a Codex session through `codex queue`,
// held lines first, then the messages, stopping at the first item the
// session does not take yet (that item and the ones after it go back).
#include "runner/bus/bus.hpp"
#include "runner/bus/mail_text.hpp"
#include "runner/bus/model/deliver.hpp"
#include "runner/bus/model/held_lines.hpp"
#include "runner/bus/model/user_log.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kTooLongReceipt = 9;

// Keeps the map free of zero counts: a count of 3 becomes 2, while a count of 1 loses its entry. A
// mailbox without an entry is left as it is.
void lower_in_hand(model::Registry& r, const std::string& mailbox) {
  auto it = r.in_hand.find(mailbox);
  if (it == r.in_hand.end()) return;
  if (it->second <= 1)
    r.in_hand.erase(it);
  else
    --it->second;
}

deliver::CodexSender from_bus() { return {Sender::Kind::Host, std::string(deliver::kBusAddress), std::nullopt}; }

}  // namespace

// Each registry handle lives in a small block and is gone before the next co_await, so other work
// can change the registry between steps. The mailbox list, the lines and the batch are therefore
// local vectors. The facts are held by reference across the awaits, so the caller must keep them
// alive until the flush has finished.
asio::awaitable<void> Bus::flush(const LiveFacts& facts) {
  std::vector<std::pair<std::string, SessionId>> due;
  {
    auto r = registry();
    due = model::due(*r);
  }
  for (const auto& [mailbox, session] : due) {
    const auto found = facts.find(session);
    // Nothing has been taken from the registry for this mailbox yet, so skipping it needs no undo.
    if (found == facts.end()) continue;
    const SessionFacts& f = found->second;
    if (!f.codex) {
      flush_link(mailbox, session);
      continue;
    }

    // Held lines first.
    std::vector<model::Line> lines;
    {
      auto r = registry();
      lines = model::take_lines(*r, mailbox);
    }
    bool stopped = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& line = lines[i];
      auto done = co_await queue_to_codex(f, line.text, from_bus(), line.id);
      if (done) continue;
      // Too long is final for this line, so it is dropped and the loop goes on; putting it back
      // would block the lines and messages behind it.
      if (done.error().kind == deliver::NotHanded::Kind::TooLong) {
        log::warn(kLogTarget, "bus: a receipt for this codex too long for its launcher, dropped",
                  {{"mailbox", mailbox},
                   {"line", line.id},
                   {"chars", deliver::utf8_chars(line.text)},
                   {"over", done.error().over}});
        continue;
      }
      log::debug(kLogTarget, "bus: a held line not taken yet, kept",
                 {{"mailbox", mailbox}, {"why", done.error().message()}});
      {
        auto r = registry();
        model::return_lines(*r, mailbox, std::vector<model::Line>(lines.begin() + static_cast<std::ptrdiff_t>(i),
                                                                  lines.end()));
      }
      stopped = true;
      break;
    }
    // Messages are not even taken while a line is still held, which keeps lines ahead of messages.
    if (stopped) continue;

    // Then the messages.
    std::vector<model::Queued> batch;
    {
      auto r = registry();
      // From here each message must be settled by lowering the in-hand count, or be put back by
      // the requeue below.
      batch = model::take_to_hand(*r, mailbox, now());
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& q = batch[i];
      auto done = co_await queue_to_codex(f, q.text, codex_sender(q.from), q.id);
      if (done) {
        {
          auto r = registry();
          lower_in_hand(*r, mailbox);
        }
        log::info(kLogTarget, "bus: queued message delivered",
                  {{"mailbox", mailbox}, {"msg", q.id}, {"level", std::string(q.level.name())}});
        // A message from the user has its outcome recorded in the registry; another sender is told
        // by a receipt.
        if (q.from.kind == Sender::Kind::Host) {
          auto r = registry();
          model::host_status(*r, q.id, ombrel_proto::BusMessageStatus::Delivered{});
        } else {
          tell_delivered(q.from, q.id, mailbox, q.chain);
        }
        continue;
      }
      const auto& why = done.error();
      if (why.kind == deliver::NotHanded::Kind::TooLong) {
        {
          auto r = registry();
          lower_in_hand(*r, mailbox);
        }
        log::info(kLogTarget, "bus: queued message too long for the codex launcher, failed",
                  {{"mailbox", mailbox}, {"msg", q.id}, {"over", why.over}});
        if (q.from.kind == Sender::Kind::Host) {
          auto r = registry();
          model::host_status(*r, q.id, ombrel_proto::BusMessageStatus::Failed{why.message()});
        } else {
          tell_undelivered(q.from, q.id, mailbox, q.chain, kTooLongReceipt, why.over);
        }
        commit();
        continue;
      }
      log::debug(kLogTarget, "bus: not taken yet, kept", {{"mailbox", mailbox}, {"msg", q.id}, {"why", why.message()}});
      {
        auto r = registry();
        // The refused message and its successors return together, so the mailbox's in-hand entry
        // is erased whole instead of being lowered message by message.
        model::requeue(*r, mailbox,
                       std::vector<model::Queued>(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end()));
        r->in_hand.erase(mailbox);
      }
      break;
    }
  }
}

}  // namespace ombrel_runner::bus
