// The user's mailbox commands: removing a mailbox, cancelling a waiting
// message and withdrawing one that a session's plugin holds.
#include "runner/bus/host.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runner/bus/bus.hpp"
#include "runner/bus/model/mailboxes.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/outcome.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kLeftTheBus = 7;
constexpr std::string_view kReached = "the message already reached the session";
constexpr std::string_view kOnItsWay = "the message is on its way to the session; try again in a moment";
constexpr std::string_view kNoneWaiting = "no message of yours with that id is waiting";
constexpr std::string_view kBeingWithdrawn = "the message is being withdrawn already";

}  // namespace

// An ended session, or one that is neither Codex nor marked as Claude Code, shows mail on whatever
// its switch says, so these tests come before the switch is read.
bool MailSwitch::off(const session::SessionHandle& session) const {
  if (session.cells && session.cells->ended.load()) return false;
  if (session.agent != "codex" && !session.claude_mark) return false;
  switch (session.mail()) {
    case 1: return false;
    case 0: return true;
    // Values other than 0 and 1 count as unset: with default_on false the result is true, meaning
    // mail is off.
    default: return !default_on;
  }
}

std::optional<MailSwitch> mail_switch(const Bus* bus) {
  if (!bus) return std::nullopt;
  return MailSwitch{bus->mail_default()};
}

bool Bus::mail_default() const {
  // A bus without settings has mail on.
  if (!settings_) return true;
  return settings_->load()->mail;
}

// Returns nothing on success and the error text otherwise. The undelivered messages come out with
// the removal, so their senders can still be told after the registry handle is released and the
// change committed.
std::optional<std::string> Bus::host_remove(std::string_view mailbox) {
  std::expected<model::Removal, std::string> removed;
  {
    auto r = registry();
    removed = model::remove(*r, mailbox, now());
  }
  if (!removed) return std::move(removed.error());
  log::info(kLogTarget, "bus: mailbox removed by the user",
            {{"mailbox", removed->mailbox.name}, {"undelivered", removed->undelivered.size()}});
  commit();
  for (const auto& q : removed->undelivered)
    tell_undelivered(q.from, q.id, removed->mailbox.id, q.chain, kLeftTheBus);
  return std::nullopt;
}

bool Bus::cancel_queued(std::string_view msg_id) {
  bool cancelled = false;
  {
    auto r = registry();
    cancelled = model::cancel(*r, Sender::host(), msg_id);
  }
  if (cancelled) commit();
  return cancelled;
}

// Returns nothing when the message was stopped, else the reason it was not. A waiting message is
// cancelled at once; one a plugin holds needs a question to that plugin and a wait. The id is
// taken by value because it is used after suspensions.
asio::awaitable<std::optional<std::string>> Bus::host_cancel(std::string msg_id) {
  // Where the message stands, in one look.
  bool cancelled = false;
  std::optional<std::string> holder;
  std::optional<std::string> refusal;
  {
    auto r = registry();
    if (model::cancel(*r, Sender::host(), msg_id)) {
      cancelled = true;
    } else if (auto held = model::held_whole(*r, msg_id)) {
      holder = std::move(held);
    } else {
      const std::string_view status = model::status_of(*r, Sender::host(), msg_id);
      if (status == "at-plugin" || status == "delivered") {
        refusal = std::string(kReached);
      } else if (status == "sent") {
        refusal = std::string(kOnItsWay);
      } else {
        refusal = std::string(kNoneWaiting);
      }
    }
  }
  commit();
  if (cancelled) co_return std::nullopt;
  if (!holder) co_return refusal;

  std::optional<SessionId> session;
  {
    auto r = registry();
    if (const auto* m = model::by_id(*r, *holder)) session = m->session;
  }
  // Nobody can be asked to give the message back. The second cancel covers a message that returned
  // to the queue after the first look.
  if (!links_ || !session) {
    if (cancel_queued(msg_id)) co_return std::nullopt;
    co_return std::string(kReached);
  }

  // One withdrawal of a message at a time.
  auto [tx, rx] = ombrel_config_common::async::make_oneshot<bool>();
  // The table entry and this function share the sender for now, so an answer arriving through the
  // table reaches rx.
  auto reply = std::make_shared<ombrel_config_common::async::OneshotSender<bool>>(std::move(tx));
  {
    std::lock_guard lock(withdrawals_mutex_);
    if (withdrawals_.contains(msg_id)) co_return std::string(kBeingWithdrawn);
    withdrawals_.emplace(msg_id, Withdrawal{*holder, reply});
  }
  // Drops this withdrawal's entry (and with it the answer slot) if it is
  // still the one in the table.
  auto self = shared_from_this();
  // The slot is held weakly so that the timer's copy of this lambda does not keep the sender
  // alive. Comparing it with the entry keeps a late call from erasing a newer withdrawal of the
  // same id. Holding self keeps the bus alive for the timer.
  auto forget = [self, msg_id, slot = std::weak_ptr(reply)] {
    std::lock_guard lock(self->withdrawals_mutex_);
    auto it = self->withdrawals_.find(msg_id);
    if (it == self->withdrawals_.end()) return;
    if (auto ours = slot.lock(); ours && it->second.reply == ours) self->withdrawals_.erase(it);
  };
  // Leaves the table as the owner of the sender. If this reference stayed, erasing the entry on
  // timeout would not drop the sender, and the wait below would not end.
  reply.reset();

  std::optional<bool> answer;
  if (links_->withdraw(*session, msg_id)) {
    asio::steady_timer timer(ex_, timings_.withdrawal_wait);
    timer.async_wait([forget](const boost::system::error_code& ec) {
      // Cancelling the timer also runs this handler, with an error code, so only a real expiry
      // forgets the withdrawal.
      if (!ec) forget();
    });
    answer = co_await rx.receive();
    timer.cancel();
  }
  // Also needed when the request could not be passed on; a leftover entry would refuse later
  // attempts for this id.
  forget();
  log::info(kLogTarget, "bus: the user withdrew a message the plugin held",
            {{"mailbox", *holder}, {"msg", msg_id}, {"answered", answer.has_value()}, {"withdrawn", answer.value_or(false)}});
  if (answer) {
    if (*answer) co_return std::nullopt;
    co_return std::string(kReached);
  }
  // No answer came, so the queue is tried once more in case the message is waiting there again.
  if (cancel_queued(msg_id)) co_return std::nullopt;
  co_return std::string(kReached);
}

}  // namespace ombrel_runner::bus
