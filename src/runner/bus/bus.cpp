/*
 * Starts the bus, keeps its registry saved and shown to clients, and brings receipts back to
 * sending sessions. Changes are made under the registry guard; after it is released, commit saves
 * them and publishes the view, in each case only if the text differs from the last one. The
 * saved-text and view locks are taken before the registry lock, so commit must not be called with
 * a guard held. Receipts run as coroutines of their own and end in a session's link, a codex queue
 * or the mailbox's held lines.
 */
#include "runner/bus/bus.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/crypto.hpp"
#include "common/watched.hpp"
#include "runner/bus/held.hpp"
#include "runner/bus/mail_text.hpp"
#include "runner/bus/model/held_lines.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/providers.hpp"
#include "runner/bus/model/send.hpp"
#include "runner/bus/model/user_log.hpp"
#include "runner/bus/model/view.hpp"
#include "runner/bus/store.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;

// Only fills the members; start is the way in, since it loads the registry, sets the store and
// spawns the tick. The object must be owned by a shared_ptr, or send_receipt cannot get hold of it
// and drops the receipt.
Bus::Bus(asio::any_io_executor ex, BusStart o, model::Registry registry)
    : ex_(std::move(ex)),
      sessions_(std::move(o.sessions)),
      claude_home_(std::move(o.claude_home)),
      codex_home_(std::move(o.codex_home)),
      signals_(std::move(o.signals)),
      settings_(std::move(o.settings)),
      consent_(std::move(o.consent)),
      session_types_(std::move(o.session_types)),
      links_(std::move(o.links)),
      pool_(std::move(o.pool)),
      bus_file_(std::move(o.bus_file)),
      socket_path_(std::move(o.socket_path)),
      tick_period_(o.tick_period),
      timings_(o.timings),
      clock_(std::move(o.clock)),
      registry_(std::move(registry)),
      provider_programs_(std::move(o.provider_programs)) {
  // Later code can count on a session table being there.
  if (!sessions_) sessions_ = session::new_sessions();
}

std::shared_ptr<Bus> Bus::start(asio::any_io_executor ex, BusStart options) {
  const Limits limits;
  const std::uint64_t now = options.clock ? options.clock() : now_ms();
  model::Registry registry =
      options.bus_file ? store::load(*options.bus_file, limits, now) : model::new_registry(limits);
  // Taken out now because the options are moved into the bus below. Without a change feed no tick
  // is spawned.
  std::optional<session::Changes> changes = std::move(options.changes);
  // The connected providers' file lies beside the bus file; without a bus
  // file the store lives in memory only.
  connected::Store store;
  if (options.bus_file) {
    if (auto path = connected::path_beside(*options.bus_file)) store = connected::Store::load(*path);
  }
  // Program providers and connected ones are merged before the registry and the options are moved
  // away. The names that come back are the refused ones; they are logged and the start goes on.
  for (const auto& name : model::set_providers(registry, provider_entries(options.provider_programs, store.providers()))) {
    log::warn(kLogTarget, "bus: provider left out — its name must be lowercase letters, digits and -, and not taken",
              {{"name", name}});
  }
  auto bus = std::make_shared<Bus>(ex, std::move(options), std::move(registry));
  bus->store_ = std::move(store);
  if (changes) {
    asio::co_spawn(ex, ombrel_config_common::logging::Watched("bus tick", tick(bus, changes->subscribe())),
                   asio::detached);
  }
  return bus;
}

// The lock lasts as long as the returned guard, which is why callers wrap it in a small block and
// let it end before a commit or a wait.
Bus::Guard Bus::registry() { return Guard(std::unique_lock(registry_mutex_), registry_); }

// Call it after each change, with no guard held. The registry is locked only while its text or
// view is built, so others can use it during the file write.
void Bus::commit() {
  // Saving: the saved-text lock makes saves one at a time.
  if (bus_file_) {
    std::lock_guard saved(saved_mutex_);
    std::optional<std::string> text;
    {
      auto r = registry();
      try {
        text = store::to_json(*r);
      } catch (const std::exception&) {
        text.reset();  // not serializable: nothing is saved, nothing logged
      }
    }
    // saved_ moves on only after a successful write, so a failed save is tried again at the next
    // commit even if nothing has changed since.
    if (text && *text != saved_) {
      if (auto written = store::write(*bus_file_, *text)) {
        saved_ = std::move(*text);
      } else {
        log::warn(kLogTarget, "bus: cannot save", {{"path", *bus_file_}, {"error", written.error().message()}});
      }
    }
  }
  // The view, sent under its lock so that views reach clients in order.
  std::vector<ombrel_proto::BusMessage> changed;
  {
    std::lock_guard view(view_mutex_);
    ombrel_proto::BusState state;
    {
      auto r = registry();
      state = model::state(*r);
      // Taken under the same guard as the state, so the log entries sent after the view belong to
      // it. Taking them here also means the next commit does not send them again.
      changed = model::take_host_changed(*r);
    }
    std::string text;
    ombrel_proto::write_bus_state(text, state);
    // A view over one frame would be refused by the clients' links: it
    // goes without what does not fit, and the log says so.
    LeftOut left;
    if (text.size() > view_room()) {
      // Trims the state itself, and the text is then written anew, so what is compared, remembered
      // and published is the same shortened view.
      left = fit_view(state);
      text.clear();
      ombrel_proto::write_bus_state(text, state);
    }
    if (text != view_) {
      view_ = std::move(text);
      // Warns only when the counts differ from those of the last view sent, so a bus that stays
      // too large does not fill the log.
      if (left.any() && left != view_left_out_) {
        log::warn(kLogTarget, "bus: the view leaves out what does not fit one frame",
                  {{"mailboxes", left.mailboxes}, {"asks", left.asks}, {"providers", left.providers}});
      }
      view_left_out_ = left;
      publish(ombrel_proto::Event::BusState{std::move(state)});
    }
  }
  for (auto& m : changed) publish(ombrel_proto::Event::BusMessage{std::move(m)});
}

void Bus::publish(const ombrel_proto::Event& event) {
  if (!signals_) return;
  signals_.send(ombrel_proto::event_text(event));
}

// Reconciles before taking the guard, then copies the state and the user's log under one guard so
// that the two agree.
asio::awaitable<std::pair<ombrel_proto::BusState, std::vector<ombrel_proto::BusMessage>>> Bus::state_view() {
  co_await reconcile();
  auto r = registry();
  co_return std::pair{model::state(*r), r->host};
}

// Without a consent set no kind counts as connected.
bool Bus::connected(std::string_view kind) const {
  if (!consent_) return false;
  const auto set = consent_->load();
  return set->contains(std::string(kind));
}

void Bus::restarting(const SessionId& id) {
  std::lock_guard lock(restarting_mutex_);
  restarting_.insert(id);
}

void Bus::note_mcp_up(const SessionId& id, std::uint64_t at) {
  std::lock_guard lock(mcp_mutex_);
  mcp_up_[id] = at;
}

// Puts a fresh credential into the environment and returns only its hash, for the caller to
// recognise it by. 16 random bytes give 32 hex digits, and the entry reads socket path, "#",
// credential. An existing entry is removed first, so an inherited one cannot stand beside it.
// Without a socket the environment stays as it was.
std::optional<std::string> Bus::issue_credential(std::vector<std::pair<std::string, std::string>>& env) const {
  if (!socket_path_) return std::nullopt;
  const std::string credential = ombrel_config_common::hex_encode(ombrel_config_common::random_bytes(16));
  std::erase_if(env, [](const auto& kv) { return kv.first == "OMBREL_BUS"; });
  env.emplace_back("OMBREL_BUS", socket_path_->string() + "#" + credential);
  return ombrel_config_common::sha256_hex(credential);
}

// --- receipts -----------------------------------------------------------------

namespace {

// Shares one numbering with the receipt kinds in asks.cpp. A value outside the enumerators falls
// through to 0, the same as NotTaken.
std::uint8_t receipt_kind(model::UndeliveredReason reason) {
  using R = model::UndeliveredReason;
  switch (reason) {
    case R::NotTaken: return 0;
    case R::NeverCameUp: return 1;
    case R::MailOff: return 3;
    case R::NotLetThrough: return 5;
    case R::NotConfirmed: return 10;
  }
  return 0;
}

constexpr std::uint8_t kDelivered = 11;

}  // namespace

void Bus::tell_undelivered(const model::Undelivered& record) {
  tell_undelivered(record.from, record.id, record.to, record.chain, receipt_kind(record.reason));
}

// Copies the name and the two time limits under the guard and builds the text after it is
// released. `number` is extra data for the wording, such as the excess of a message that was too
// long.
void Bus::tell_undelivered(const Sender& from, std::string_view msg_id, std::string_view to, const Chain& chain,
                           std::uint8_t kind, std::uint64_t number) {
  if (from.kind != Sender::Kind::Mailbox) return;
  std::string name;
  std::uint64_t queue_window = 0, turn_window = 0;
  {
    auto r = registry();
    name = deliver::party_name(*r, to);
    queue_window = r->limits.message_life_ms;
    turn_window = r->limits.taken_limit_ms;
  }
  send_receipt(from, deliver::receipt_text(msg_id, to, name, kind, number, queue_window, turn_window), chain);
}

void Bus::tell_delivered(const Sender& from, std::string_view msg_id, std::string_view to, const Chain& chain) {
  tell_undelivered(from, msg_id, to, chain, kDelivered);
}

// Returns at once; the receipt is sent in the background and its outcome is only logged. If the
// bus is already being destroyed, the receipt is dropped.
void Bus::send_receipt(const Sender& from, std::string text, Chain chain) {
  if (from.kind != Sender::Kind::Mailbox) return;
  auto self = weak_from_this().lock();
  if (!self) return;
  auto task = self->receipt_task(from.id, std::move(text), std::move(chain));
  // The lambda holds `self` until the task ends, because receipt_task works on the bus's members
  // through a plain `this`.
  asio::co_spawn(ex_, [self, t = std::move(task)]() mutable -> asio::awaitable<void> { co_await std::move(t); },
                 asio::detached);
}

// Picks the way by the state of the session at this moment. The order of the tests matters: a
// session that is not running gets nothing, and mail that is off holds the line even when a link
// or thread is ready.
asio::awaitable<void> Bus::receipt_task(std::string mailbox, std::string text, Chain chain) {
  SessionsRead read = co_await sessions();
  std::optional<SessionId> session;
  bool mail_off = false;
  {
    auto r = registry();
    if (const auto* m = model::by_id(*r, mailbox); m && !m->offline_since && m->session) {
      session = m->session;
      mail_off = m->mail_off;
    }
  }
  const auto facts = session ? read.facts.find(*session) : read.facts.end();
  if (!session || facts == read.facts.end()) {
    log::debug(kLogTarget, "bus: receipt dropped, the sender is not running", {{"mailbox", mailbox}});
    co_return;
  }
  // Either switch is enough: the mailbox's own flag, or the session's record saying its mail is
  // not on.
  for (const auto& rec : read.records)
    if (rec.session_id == *session && !rec.mail_on) mail_off = true;
  const bool codex = facts->second.codex;
  // Takes the registry lock itself, so it is called without a guard and before the commit that
  // saves the line.
  auto hold = [&](std::string line_text) {
    auto r = registry();
    model::hold_line(*r, mailbox, model::Line{new_id("m"), std::move(line_text), chain});
  };
  if (mail_off) {
    // A line is held in the form it will be sent in: bare for codex, wrapped by bus_line_text for
    // the others.
    hold(codex ? text : deliver::bus_line_text(text));
    commit();
    log::info(kLogTarget, "bus: a line from the bus held, the session's mail is off", {{"mailbox", mailbox}});
    co_return;
  }
  if (!codex) {
    ombrel_connector::wire::Mail mail;
    mail.id = new_id("m");
    mail.text = deliver::bus_line_text(text);
    const bool ok = links_ && links_->send_mail(*session, mail);
    if (ok) {
      auto r = registry();
      // Records the chain under the mail's id, so the turn this mail starts can be tied to it.
      model::note_turn(*r, mailbox, mail.id, chain);
    } else {
      auto r = registry();
      // The text is already wrapped, so it is held as it stands, under the id the failed mail had.
      model::hold_line(*r, mailbox, model::Line{mail.id, std::move(mail.text), chain});
    }
    commit();
    log::info(kLogTarget, "bus: a line from the bus to the sender's link", {{"mailbox", mailbox}, {"ok", ok}});
    co_return;
  }
  if (!facts->second.thread || facts->second.coming_up) {
    // The line waits among its held lines until the session is up.
    hold(text);
    commit();
    log::info(kLogTarget, "bus: a line from the bus held, the codex is not up yet", {{"mailbox", mailbox}});
    co_return;
  }
  // A named sender, not a braced temporary in the call: g++ 12 copies a
  // braced argument of a coroutine bytewise, leaving its string pointing
  // into this frame (AddressSanitizer caught the bad free).
  const deliver::CodexSender sender{Sender::Kind::Host, std::string(deliver::kBusAddress), std::nullopt};
  auto done = co_await queue_to_codex(facts->second, std::move(text), sender, new_id("m"));
  log::info(kLogTarget, "bus: receipt to the sender", {{"mailbox", mailbox}, {"ok", done.has_value()}});
}

}  // namespace ombrel_runner::bus
