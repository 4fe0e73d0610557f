#include "runner/ws/bus_answers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "runner/bus/bus.hpp"
#include "runner/log.hpp"
#include "runner/ws/requests/settings_reply.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
using ombrel_proto::Reply;
using ombrel_proto::Request;

namespace {

constexpr std::string_view kTarget = "ombrel_runner::ws::conn";

asio::awaitable<void> answer_ok(OutboundSender& out, std::uint64_t id, std::optional<std::string> refusal) {
  if (refusal) {
    co_await queue_error(out, id, std::move(*refusal));
  } else {
    const Reply reply = Reply::Ok{id};
    co_await queue_reply(out, reply);
  }
}

asio::awaitable<void> cancel_task(std::shared_ptr<bus::Bus> bus, OutboundSender out, std::uint64_t id,
                                  std::string msg_id) {
  auto refusal = co_await bus->host_cancel(std::move(msg_id));
  co_await answer_ok(out, id, std::move(refusal));
}

asio::awaitable<void> system_task(std::shared_ptr<bus::Bus> bus, OutboundSender out, std::uint64_t id,
                                  std::string to, std::string template_name, ombrel_proto::BusLevel level) {
  auto sent = co_await bus->system_message(std::move(to), template_name, level);
  log::info(kTarget, "bus: the user's system message", {{"template", template_name}, {"ok", sent.has_value()}});
  if (sent) {
    const Reply reply = Reply::BusSent{id, std::move(*sent)};
    co_await queue_reply(out, reply);
  } else {
    co_await queue_error(out, id, std::move(sent.error()));
  }
}

}  // namespace

asio::awaitable<void> bus_list_request(Context& cx, Request::BusList req) {
  auto view = co_await cx.state.bus->state_view();
  const Reply reply = Reply::Bus{req.id, std::move(view.first), std::move(view.second)};
  co_await queue_reply(cx.out, reply);
}

asio::awaitable<void> bus_remove_request(Context& cx, Request::BusRemove req) {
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
