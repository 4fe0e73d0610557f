/*
 * Answers a connection's requests about the bus: its list, messages, questions, rules, gates, mail
 * switches and providers. The handlers take what they need from the Context, call the bus or the
 * settings code and, where they answer themselves, queue a reply under the request's id.
 * Cancelling, system messages and decided questions run as detached tasks, which own copies of the
 * sender and the bus pointer because they can outlast the handler; the rest are awaited in place.
 * A decided question is taken from the bus first, then handled by its kind and the decision.
 */
#include "runner/ws/bus_answers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "proto/frame.hpp"
#include "proto/json_writer.hpp"
#include "proto/reply.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/rules/rules.hpp"
#include "runner/bus/view_fit.hpp"
#include "runner/log.hpp"
#include "runner/ws/requests/settings_reply.hpp"
#include "runner/ws/requests/start.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
using ombrel_proto::Reply;
using ombrel_proto::Request;

namespace {

constexpr std::string_view kTarget = "ombrel_runner::ws::conn";

// The sender is held by reference, so the caller must await this rather than spawn it. No refusal
// means success; an empty text would still count as a refusal.
asio::awaitable<void> answer_ok(OutboundSender& out, std::uint64_t id, std::optional<std::string> refusal) {
  if (refusal) {
    co_await queue_error(out, id, std::move(*refusal));
  } else {
    const Reply reply = Reply::Ok{id};
    co_await queue_reply(out, reply);
  }
}

// Everything comes in by value and so lives in the coroutine's frame: the request and its Context
// may be gone when host_cancel returns.
asio::awaitable<void> cancel_task(std::shared_ptr<bus::Bus> bus, OutboundSender out, std::uint64_t id,
                                  std::string msg_id) {
  auto refusal = co_await bus->host_cancel(std::move(msg_id));
  co_await answer_ok(out, id, std::move(refusal));
}

asio::awaitable<void> system_task(std::shared_ptr<bus::Bus> bus, OutboundSender out, std::uint64_t id,
                                  std::string to, std::string template_name, ombrel_proto::BusLevel level) {
  // template_name is passed without a move because the log line still needs it; the result too is
  // logged before its contents are moved out.
  auto sent = co_await bus->system_message(std::move(to), template_name, level);
  log::info(kTarget, "bus: the user's system message", {{"template", template_name}, {"ok", sent.has_value()}});
  if (sent) {
    const Reply reply = Reply::BusSent{id, std::move(*sent)};
    co_await queue_reply(out, reply);
  } else {
    co_await queue_error(out, id, std::move(sent.error()));
  }
}

constexpr std::string_view kBusTarget = "ombrel_runner::bus";
constexpr std::string_view kNoSuchQuestion = "no such question: answered already, or it lapsed";
constexpr std::string_view kOnceAtATime = "a session is started or ended once at a time: answer `once` or `deny`";
constexpr std::string_view kProviderToCodex =
    "a provider's message to a codex session is let through once at a time: answer `once`, `deny` or "
    "`always_deny`";
constexpr std::string_view kStarting = "it is starting; it shows in `ombrel-bus list` once it runs";
constexpr std::string_view kSaidNo = "the user said no";
constexpr std::string_view kNotRunning = "that session is not running any more";
constexpr std::string_view kBeingRestarted = "that session is being restarted";

std::string_view decision_name(ombrel_proto::AskDecision d) {
  using D = ombrel_proto::AskDecision;
  switch (d) {
    case D::Deny: return "Deny";
    case D::Once: return "Once";
    case D::AlwaysAllow: return "AlwaysAllow";
    case D::AlwaysDeny: return "AlwaysDeny";
  }
  return "Deny";
}

// A connection's streams for a start made outside the connection's own
// request loop: the start attaches no view.
class NoStreams final : public ViewStreams {
 public:
  void add(const session::ViewId&, ViewQueueReceiver) override {}
  bool remove(const session::ViewId&) override { return false; }
  bool contains(const session::ViewId&) const override { return false; }
};

// What an answer needs of its connection, owned by the task.
struct Asker {
  state::RunnerState state;
  std::uint64_t conn_no = 0;
  config::Grants grants;
  bool local = true;
  std::shared_ptr<endpoint::link::Links> links;
  OutboundSender out;
};

// A spawn question answered `once`: started as the connection's own `spawn`
// would start it. The asker's note names the folder the session runs in.
asio::awaitable<std::optional<std::string>> start_asked(Asker& a, bus::Bus& bus, bus::model::Ask ask) {
  // `what` points into ask, which this coroutine owns, so it stays valid across the awaits. An ask
  // of another kind would throw here; answer checks the kind first.
  const auto& what = std::get<ombrel_proto::AskSpawn>(ask.what.value);
  Views views;
  NoStreams streams;
  Uploads uploads;
  Context cx{a.state, a.conn_no, a.grants, a.local, a.links, a.out, [] { return std::size_t{0}; },
             views,   streams,   uploads};
  // Only the type and the folder come from the question; the other fields keep their defaults, the
  // id among them, since the client's reply is queued by ask_decide_task.
  ombrel_proto::Request::Spawn req;
  req.session_type = what.session_type;
  req.cwd = what.cwd;
  auto started = co_await spawn(cx, req);
  if (!started) {
    // The asker is told before the error is moved into the return value; the other order could
    // leave tell_ask an empty text.
    bus.tell_ask(ask, false, started.error());
    co_return std::move(started.error());
  }
  {
    // The block ends the hold on the session map before tell_ask is called. If the session has
    // already left the map or has no folder, the note keeps the folder the question asked for.
    auto lock = co_await a.state.sessions->mutex.lock();
    auto it = a.state.sessions->map.find(*started);
    if (it != a.state.sessions->map.end() && it->second.cwd)
      std::get<ombrel_proto::AskSpawn>(ask.what.value).cwd = *it->second.cwd;
  }
  bus.tell_ask(ask, true, kStarting);
  co_return std::nullopt;
}

// The rule an always-answer leaves, written as a settings change without a
// base version; the permit is held from the file's read to its publishing.
asio::awaitable<std::optional<std::string>> store_answered_rule(const state::RunnerState& state,
                                                                const bus::model::Ask& ask, bool allow) {
  // The caller must have made sure that the question is about a message, as std::get throws for
  // the other kinds; ask is a reference, so it must also outlive the awaits.
  const auto& what = std::get<ombrel_proto::AskMessage>(ask.what.value);
  runner_settings::BusRule rule;
  rule.id = bus::short_id("r-");
  rule.from = ask.from;
  rule.to = what.to;
  rule.action = allow ? ombrel_proto::Action::Allow : ombrel_proto::Action::Deny;
  rule.scope = runner_settings::RuleScope::No;
  rule.origin = runner_settings::BusRuleOrigin::answered(ask.id);
  rule.created_ms = bus::now_ms();
  Change change = [rule](runner_settings::SettingsSidecar& s) -> std::optional<std::string> {
    bus::rules::answered_rule(s.bus.rules, rule);
    return std::nullopt;
  };
  auto refused = co_await commit_settings(settings_place(state), std::nullopt, std::move(change));
  // Every connection, this one included, pushes the new settings.
  if (!refused) state.settings->changed.send(0);
  co_return refused;
}

asio::awaitable<std::optional<std::string>> answer(Asker& a, std::shared_ptr<bus::Bus> bus, std::string ask_id,
                                                   ombrel_proto::AskDecision decision) {
  using D = ombrel_proto::AskDecision;
  // Taking the question first means that a second answer to it finds nothing. The paths that leave
  // it open put it back: a decision that does not suit its kind, and a rule the settings refuse.
  auto ask = bus->take_ask(ask_id);
  if (!ask) co_return std::string(kNoSuchQuestion);
  const bool always = decision == D::AlwaysAllow || decision == D::AlwaysDeny;
  const auto* message = std::get_if<ombrel_proto::AskMessage>(&ask->what.value);
  if (message && message->no_always_allow && decision == D::AlwaysAllow) {
    bus->put_back(std::move(*ask));
    co_return std::string(kProviderToCodex);
  }
  // Starting a session and ending one leave no rule, so an always-answer to them is refused rather
  // than read as `once`.
  if (!message && always) {
    bus->put_back(std::move(*ask));
    co_return std::string(kOnceAtATime);
  }
  if (!message) {
    if (decision == D::Deny) {
      bus->tell_ask(*ask, false, kSaidNo);
      co_return std::nullopt;
    }
    if (std::holds_alternative<ombrel_proto::AskSpawn>(ask->what.value))
      co_return co_await start_asked(a, *bus, std::move(*ask));
    // Ending the asker's own session, as `kill` ends one; the asker is not told.
    const auto session = std::get<ombrel_proto::AskEndSession>(ask->what.value).session;
    // Two outcomes are refusals and return early, so the change is published only for the others.
    const EndOutcome ended = co_await end_session(a.state, session);
    if (ended == EndOutcome::Restarting) co_return std::string(kBeingRestarted);
    if (ended == EndOutcome::UnknownSession) co_return std::string(kNotRunning);
    publish_change(a.state, 0);
    co_return std::nullopt;
  }
  const bool allow = decision == D::Once || decision == D::AlwaysAllow;
  if (always) {
    // The rule is stored before the message is decided. If the settings refuse it, the message is
    // still undecided and the question is open again; the other order could settle the message and
    // lose the rule.
    if (auto refused = co_await store_answered_rule(a.state, *ask, decision == D::AlwaysAllow)) {
      bus->put_back(std::move(*ask));
      co_return refused;
    }
  }
  co_return co_await bus->answer_message(std::move(*ask), allow);
}

asio::awaitable<void> ask_decide_task(Asker a, std::shared_ptr<bus::Bus> bus, std::uint64_t id, std::string ask_id,
                                      ombrel_proto::AskDecision decision) {
  // ask_id goes in as a copy since the log line still needs it; `a` stays in this frame, which
  // answer and start_asked rely on for their references.
  auto refusal = co_await answer(a, bus, ask_id, decision);
  log::info(kBusTarget, "bus: question answered",
            {{"ask", ask_id}, {"decision", decision_name(decision)}, {"ok", !refusal.has_value()}});
  co_await answer_ok(a.out, id, std::move(refusal));
}

}  // namespace

Reply bus_reply(std::uint64_t id, ombrel_proto::BusState state, std::vector<ombrel_proto::BusMessage> entries) {
  // The view as the bus_state event shows it; then the log in what is left.
  const bus::LeftOut left = bus::fit_view(state);
  if (left.any())
    log::debug(kBusTarget, "bus: the list leaves out what of the view does not fit one frame",
               {{"mailboxes", left.mailboxes}, {"asks", left.asks}, {"providers", left.providers}});
  Reply reply = Reply::Bus{id, std::move(state), {}};
  // The kind byte and the reply with an empty history, then each entry with
  // the comma before it, from the newest back.
  std::size_t size = 1 + ombrel_proto::reply_text(reply).size();
  std::size_t first = entries.size();
  std::string text;
  // Say the limit were 200 bytes, the reply without history 100 and each of three entries 40: the
  // newest makes 140, the next 181 with its comma, and the oldest would make 222, so the loop
  // stops at first = 1 and two are sent.
  for (; first > 0; --first) {
    text.clear();
    ombrel_proto::json::Writer w(text);
    write_value(w, entries[first - 1]);
    const std::size_t grown = size + text.size() + (first == entries.size() ? 0 : 1);
    // Stopping at the first entry that does not fit, even if an older one is shorter, keeps the
    // history free of gaps; a size equal to the limit still fits. If not even the newest fits, the
    // history stays empty.
    if (grown > ombrel_proto::FRAME_MAX) break;
    size = grown;
  }
  auto& history = std::get<Reply::Bus>(reply.value).history;
  history.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(first)),
                 std::make_move_iterator(entries.end()));
  if (first > 0)
    log::debug(kBusTarget, "bus: the list leaves out the oldest entries of the user's log",
               {{"left_out", first}, {"sent", history.size()}});
  return reply;
}

asio::awaitable<void> bus_ask_decide_request(Context& cx, Request::BusAskDecide req) {
  const auto executor = co_await asio::this_coro::executor;
  // The task gets its own Asker, since cx belongs to the connection and must not be needed after
  // this handler returns. Its reply can come after those to later requests; the id pairs them.
  Asker a{cx.state, cx.conn_no, cx.grants, cx.local, cx.links, cx.out};
  auto task = ask_decide_task(std::move(a), cx.state.bus, req.id, std::move(req.ask_id), req.decision);
  asio::co_spawn(executor, std::move(task), asio::detached);
}

asio::awaitable<void> bus_list_request(Context& cx, Request::BusList req) {
  auto view = co_await cx.state.bus->state_view();
  const Reply reply = bus_reply(req.id, std::move(view.first), std::move(view.second));
  co_await queue_reply(cx.out, reply);
}

asio::awaitable<void> bus_remove_request(Context& cx, Request::BusRemove req) {
  // host_remove gives its result without an await, so no task is spawned for it.
  auto refusal = cx.state.bus->host_remove(req.mailbox);
  co_await answer_ok(cx.out, req.id, std::move(refusal));
}

asio::awaitable<void> bus_cancel_request(Context& cx, Request::BusCancel req) {
  const auto executor = co_await asio::this_coro::executor;
  auto task = cancel_task(cx.state.bus, cx.out, req.id, std::move(req.msg_id));
  asio::co_spawn(executor, std::move(task), asio::detached);
}

asio::awaitable<void> bus_system_request(Context& cx, Request::BusSystem req) {
  const auto executor = co_await asio::this_coro::executor;
  const auto level = req.level.value_or(ombrel_proto::BusLevel::norm);
  auto task = system_task(cx.state.bus, cx.out, req.id, std::move(req.to), std::move(req.template_), level);
  asio::co_spawn(executor, std::move(task), asio::detached);
}

asio::awaitable<void> bus_rule_set_request(Context& cx, Request::BusRuleSet req) {
  // The asker is a local here and must last until the settings call ends, so the call is awaited
  // and not spawned.
  auto asker = settings_asker(cx);
  co_await bus_rule_set(asker, settings_place(cx.state), std::move(req));
}

asio::awaitable<void> bus_rule_remove_request(Context& cx, Request::BusRuleRemove req) {
  auto asker = settings_asker(cx);
  co_await bus_rule_remove(asker, settings_place(cx.state), std::move(req));
}

asio::awaitable<void> bus_gates_set_request(Context& cx, Request::BusGatesSet req) {
  auto asker = settings_asker(cx);
  co_await bus_gates_set(asker, settings_place(cx.state), std::move(req));
}

asio::awaitable<void> bus_mail_set_request(Context& cx, Request::BusMailSet req) {
  auto asker = settings_asker(cx);
  // Every list shows the sessions' mail switches: all connections rebuild.
  if (co_await bus_mail_set(asker, settings_place(cx.state), std::move(req))) publish_change(cx.state, 0);
}

}  // namespace ombrel_runner::ws::conn

namespace ombrel_runner::ws::conn {

// The connected providers. A credential leaves the runner only in this
// reply, once, and is never logged.
namespace {

asio::awaitable<void> credential_reply(Context& cx, std::uint64_t id, std::string name,
                                       std::expected<std::string, std::string> credential) {
  if (!credential) {
    co_await queue_error(cx.out, id, std::move(credential.error()));
    co_return;
  }
  const Reply reply = Reply::BusProviderCredential{id, std::move(name), std::move(*credential)};
  co_await queue_reply(cx.out, reply);
}

}  // namespace

asio::awaitable<void> bus_provider_add_request(Context& cx, Request::BusProviderAdd req) {
  // The bus reads req.name before the next line moves it into the reply; the two steps must stay
  // in this order.
  auto credential = cx.state.bus->host_provider_add(req.name, req.description, req.max_per_hour);
  co_await credential_reply(cx, req.id, std::move(req.name), std::move(credential));
}

asio::awaitable<void> bus_provider_renew_request(Context& cx, Request::BusProviderRenew req) {
  auto credential = cx.state.bus->host_provider_renew(req.name);
  co_await credential_reply(cx, req.id, std::move(req.name), std::move(credential));
}

asio::awaitable<void> bus_provider_remove_request(Context& cx, Request::BusProviderRemove req) {
  auto removed = cx.state.bus->host_provider_remove(req.name);
  // answer_ok takes an empty optional as success, so only a failed removal fills the refusal.
  std::optional<std::string> refusal;
  if (!removed) refusal = std::move(removed.error());
  co_await answer_ok(cx.out, req.id, std::move(refusal));
}

}  // namespace ombrel_runner::ws::conn
