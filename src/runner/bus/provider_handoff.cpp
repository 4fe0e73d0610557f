// Handing a message to a provider: a program started for it, or a connected
// provider's line connection with a waiter for its `mailDone`.
#include "runner/bus/provider_handoff.hpp"

#include <sys/wait.h>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "connector/lines.hpp"
#include "platform/child_run.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/mail_text.hpp"
#include "runner/bus/model/outcome.hpp"
#include "runner/bus/model/mailboxes.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/launch/cli.hpp"
#include "runner/log.hpp"
#include "runner/pty/child_env.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;

namespace provider {

namespace {

// Applies only when the program's entry sets no limit.
constexpr std::uint32_t kDefaultLimitS = 10;

// The first `n` characters of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Moves on by whole characters, so the cut does not fall inside one: for "aé" and n = 2 the
  // position goes 0, 1, 3.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += ombrel_config_common::decode_utf8(text, pos).length;
  return std::string(text.substr(0, pos));
}

// The part after the last slash: "/opt/x/tool" gives "tool", and a path without a slash is
// returned whole.
std::string program_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string handoff_line(std::string_view msg_id, std::uint64_t at_ms, const From& from, std::string_view text,
                         const std::optional<std::string>& re) {
  // The ordered type writes the keys in the order they are set below; the plain json type would
  // sort them.
  nlohmann::ordered_json line;
  line["v"] = 1;
  line["msg_id"] = msg_id;
  line["at_ms"] = at_ms;
  line["from"] = {{"id", from.id}, {"name", from.name}, {"kind", from.kind}};
  line["text"] = text;
  if (re) line["re"] = *re;
  // Indent -1 gives a single line, and line feeds inside the text are escaped, so the one added
  // here is the only raw one. The replace handler substitutes invalid UTF-8, where the default
  // would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Looks for the first line that is not blank after trimming. With name "mailer", code 2 and the
// error text "\r\n  \nno token\r\n", the first two lines are skipped and the result is "mailer:
// exit 2: no token".
std::string reason(std::string_view name, std::optional<int> exit_code, std::string_view err) {
  const std::string status = exit_code ? fmt::format("exit {}", *exit_code) : std::string("no exit code");
  // Must outlive the loop, since `rest` and `line` are views into it.
  const std::string text = ombrel_config_common::lossy_utf8(err);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = ombrel_config_common::trim(line);
    if (!line.empty()) return fmt::format("{}: {}: {}", name, status, first_chars(line, kReasonChars));
  }
  return fmt::format("{}: {}", name, status);
}

// Takes its arguments by value, because the coroutine still uses them after it has been suspended.
asio::awaitable<std::optional<std::string>> run(ProviderProgram def, std::string line) {
  const auto found = cli::resolve_program(def.program);
  if (!found) co_return fmt::format("`{}` is not on PATH", def.program);
  // An explicit limit of 0 is raised to 1 second.
  const std::uint32_t limit_s = !def.time_limit_s ? kDefaultLimitS : std::max<std::uint32_t>(*def.time_limit_s, 1);

  ombrel_platform::child_run::Spec spec;
  spec.path = *found;
  // The program sees its bare name as its first argument; the full path is used to start it.
  spec.argv.push_back(program_name(*found));
  for (const auto& a : def.args) spec.argv.push_back(a);
  auto env = pty::CommandEnv::inherited();
  pty::prepare_child_env(env);
  spec.env = env.entries();
  spec.input = std::move(line);
  auto ran = co_await ombrel_platform::child_run::run(std::move(spec), std::chrono::seconds(limit_s));
  if (!ran) {
    if (ran.error().kind == ombrel_platform::child_run::Failure::Kind::TimedOut)
      co_return fmt::format("{} did not finish within {}s", def.name, limit_s);
    co_return fmt::format("cannot run {}: {}", def.name, ran.error().message);
  }
  // A raw wait status of 0 means a normal exit with code 0, so a program ended by a signal does
  // not pass here.
  if (ran->raw_status == 0) co_return std::nullopt;
  std::optional<int> code;
  // After a signal there is no exit code to read, and reason() then says so.
  if (WIFEXITED(ran->raw_status)) code = WEXITSTATUS(ran->raw_status);
  co_return reason(def.name, code, ran->err);
}

}  // namespace provider

// Looks up the provider, describes the sender, then hands over by connection or by starting a
// program. The result is empty on success, else the reason. Only a success marks the message
// delivered; a failure is left for the caller to deal with.
asio::awaitable<std::optional<std::string>> Bus::to_provider(std::string address, Sender from, std::string text,
                                                             std::string msg_id, std::optional<std::string> re) {
  std::optional<std::string> name;
  bool connected_kind = false;
  provider::From shown;
  {
    auto r = registry();
    if (const auto* p = model::provider_by_id(*r, address)) {
      // Copied, because the pointer belongs to the registry and must not be used once the handle
      // is gone.
      name = p->name;
      connected_kind = p->link != model::Provider::Program;
    }
    if (from.kind == Sender::Kind::Mailbox) {
      const auto* m = model::by_id(*r, from.id);
      // A mailbox that no longer exists gives an empty kind, and the message is still handed over.
      shown.kind = m ? m->kind : std::string();
    }
  }
  if (!name) co_return std::string(provider::kNotConfigured);
  {
    auto [id, party_name] = party(from);
    shown.id = std::move(id);
    shown.name = std::move(party_name);
  }
  if (from.kind == Sender::Kind::Host) shown.kind = "host";
  if (from.kind == Sender::Kind::Provider) shown.kind = "provider";
  const std::uint64_t at = now();

  std::optional<std::string> outcome;
  if (connected_kind) {
    outcome = co_await to_connected(address, *name, shown, text, msg_id, re, at);
  } else {
    const auto def = std::find_if(provider_programs_.begin(), provider_programs_.end(),
                                  [&](const ProviderProgram& p) { return p.name == *name; });
    // The registry and the list of programs are separate, so a name known to the first is still
    // checked against the second.
    if (def == provider_programs_.end()) co_return std::string(provider::kNotConfigured);
    outcome = co_await provider::run(*def, provider::handoff_line(msg_id, at, shown, text, re));
    log::info(kLogTarget, "bus: handed to a provider", {{"provider", def->name}, {"msg", msg_id}, {"ok", !outcome}});
  }
  // The registry is taken afresh here, since the hand-off above may have suspended for seconds.
  if (!outcome) model::mark_delivered(*registry(), msg_id);
  co_return outcome;
}

// Writes a mail line and waits for whichever comes first: the provider's answer, the timer, or the
// loss of the connection. All three work through the waiter entry: an answer sends a value through
// it, while the other two erase it, which ends the wait without a value.
asio::awaitable<std::optional<std::string>> Bus::to_connected(std::string address, std::string name,
                                                              provider::From from, std::string text,
                                                              std::string msg_id, std::optional<std::string> re,
                                                              std::uint64_t at) {
  auto [tx, rx] = ombrel_config_common::async::make_oneshot<bool>();
  std::uint64_t serial = 0;
  {
    // Held from the lookup to the write, so the connection cannot be swapped in between. The
    // waiters' mutex is taken inside this one; taking them in the opposite order elsewhere could
    // deadlock.
    std::lock_guard conns(provider_conns_mutex_);
    auto conn = provider_conns_.find(address);
    if (conn == provider_conns_.end()) co_return std::string(provider::kNotConnected);
    {
      std::lock_guard waiters(provider_waiters_mutex_);
      // Tells this wait from a later one for the same message id, which would overwrite the entry.
      // Each removal in this function compares it first.
      serial = ++waiter_serial_;
      // Entered before the line is written, so that even an immediate answer finds its waiter.
      provider_waiters_[msg_id] =
          ProviderWaiter{address, conn->second.number, serial, std::make_shared<decltype(tx)>(std::move(tx))};
    }
    ombrel_connector::wire::Mail mail;
    mail.id = msg_id;
    mail.text = text;
    mail.from = ombrel_connector::wire::MailFrom{from.id, from.name, from.kind};
    mail.re = re;
    mail.at = static_cast<std::int64_t>(at);
    // A connection without a writer counts as a failed write.
    const bool queued = conn->second.write && conn->second.write(ombrel_connector::wire::to_line(
                                                  ombrel_connector::wire::Line(std::in_place_index<ombrel_connector::wire::kMail>, mail)));
    if (!queued) {
      std::lock_guard waiters(provider_waiters_mutex_);
      auto w = provider_waiters_.find(msg_id);
      if (w != provider_waiters_.end() && w->second.serial == serial) provider_waiters_.erase(w);
      co_return std::string(provider::kNotConnected);
    }
  }

  // The timer ends the wait by dropping the waiter's sending end.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(ex_, timings_.provider_wait);
  // Keeps the bus alive until the handler has run, even if the wait has ended by then.
  auto self = shared_from_this();
  timer.async_wait([self, msg_id, serial, timed_out](const boost::system::error_code& ec) {
    // Cancelled, because the wait ended first.
    if (ec) return;
    std::lock_guard lock(self->provider_waiters_mutex_);
    auto w = self->provider_waiters_.find(msg_id);
    if (w != self->provider_waiters_.end() && w->second.serial == serial) {
      *timed_out = true;
      // Destroys the sending end, so receive() below returns without a value.
      self->provider_waiters_.erase(w);
    }
  });
  const std::optional<bool> answer = co_await rx.receive();
  timer.cancel();
  {
    std::lock_guard lock(provider_waiters_mutex_);
    auto w = provider_waiters_.find(msg_id);
    if (w != provider_waiters_.end() && w->second.serial == serial) provider_waiters_.erase(w);
  }
  std::optional<std::string> outcome;
  // A value is the provider's own yes or no. Without one, the flag tells a timeout from a dropped
  // connection.
  if (answer) {
    if (!*answer) outcome = std::string(provider::kRefusedIt);
  } else {
    outcome = std::string(*timed_out ? provider::kNotInTime : provider::kNotConnected);
  }
  log::info(kLogTarget, "bus: handed to a connected provider", {{"provider", name}, {"msg", msg_id}, {"ok", !outcome}});
  co_return outcome;
}

// Accepts an answer only from the address and connection that the message was written to. An
// answer that comes after the timeout, or over a replaced connection, finds no matching waiter and
// is ignored.
void Bus::provider_mail_done(std::string_view address, std::uint64_t conn, std::string_view msg_id, bool ok) {
  std::shared_ptr<ombrel_config_common::async::OneshotSender<bool>> reply;
  {
    std::lock_guard lock(provider_waiters_mutex_);
    auto w = provider_waiters_.find(msg_id);
    if (w == provider_waiters_.end() || w->second.address != address || w->second.conn != conn) return;
    // Moved out first, because erasing the entry would destroy it.
    reply = std::move(w->second.reply);
    provider_waiters_.erase(w);
    // Sent under the lock, so that a timer cannot take the entry between.
    reply->send(ok);
  }
}

}  // namespace ombrel_runner::bus
