#include "runner/endpoint/link/provider.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "common/time.hpp"
#include "connector/answer.hpp"
#include "connector/bus_call.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/outcome.hpp"
#include "runner/bus/model/providers.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::endpoint::link {

namespace asio = boost::asio;
namespace wire = ombrel_connector::wire;
namespace cbus = ombrel_connector::bus;
using cbus::Answer;
using cbus::Req;

namespace {

constexpr std::string_view kNoSuchProvider = "no provider with that name and credential";
constexpr std::string_view kRefusedPrefix = "refused: ";

// A refusal from this side: the line as given, the reason without its
// leading "refused: " (a provider's answers carry the bare reason).
CallSlot::Filled refusal(std::string line) {
  std::string reason = line.starts_with(kRefusedPrefix) ? line.substr(kRefusedPrefix.size()) : line;
  return CallSlot::Filled{nlohmann::json{{"result", "refused"}, {"reason", std::move(reason)}}, std::move(line)};
}

void write_answer(const LineSender& writer, std::string ref, CallSlot::Filled filled) {
  writer.push(wire::Line(std::in_place_index<wire::kAnswer>,
                         wire::Answer{std::move(ref), std::move(filled.value), std::move(filled.line)}));
}

// One call of a provider, worked out: its JSON value and text line.
asio::awaitable<CallSlot::Filled> compute_call(std::shared_ptr<Links> links, std::shared_ptr<bus::Bus> bus,
                                               std::string provider, std::uint64_t conn, const wire::Call& call,
                                               std::uint64_t now) {
  auto req = cbus::read_req(call.req);
  if (!req) {
    Answer failed{Answer::Failed{cbus::not_a_bus_request(req.error())}};
    std::string line = "failed: " + std::get<Answer::Failed>(failed.value).reason;
    co_return CallSlot::Filled{cbus::to_value(failed), std::move(line)};
  }
  Answer answer;
  if (auto* status = std::get_if<Req::Status>(&req->value)) {
    // The reference of an earlier send of this provider stands for the
    // message that send made.
    if (bus->provider_call(provider, status->msg_id)) {
      if (auto sent = links->provider_call_msg(provider, status->msg_id, now)) status->msg_id = std::move(*sent);
    }
    auto r = bus->registry();
    std::string state(bus::model::status_of(*r, ombrel_proto::Sender::provider(provider), status->msg_id));
    answer = Answer{Answer::Status{status->msg_id, std::move(state)}};
  } else if (auto* send = std::get_if<Req::Send>(&req->value)) {
    if (ombrel_config_common::trim(send->text).empty()) {
      answer = Answer{Answer::Failed{"the message is empty"}};
    } else if (send->text.size() > kProviderTextMax) {
      answer = Answer{Answer::Failed{fmt::format("the message is longer than {} bytes", kProviderTextMax)}};
    } else {
      const auto facts = co_await bus->reconcile();
      std::optional<std::string> to;
      {
        auto r = bus->registry();
        to = bus::model::address(*r, send->to);
      }
      if (!to) {
        answer = Answer{Answer::Unknown{send->to, {}}};
      } else {
        const bool asks = bus->asks_always(*to);
        answer = co_await bus->send(ombrel_proto::Sender::provider(provider), std::nullopt, *to, send->text, facts,
                                    send->re, conn, asks, send->level.value_or(ombrel_proto::BusLevel::norm));
      }
    }
  } else {
    answer = Answer{Answer::Refused{"a provider only sends, and asks the status of what it sent"}};
  }
  bus->commit();
  std::string line = answer.line(*req, now);
  co_return CallSlot::Filled{cbus::for_provider(cbus::to_value(answer)), std::move(line)};
}

// One call of a provider link: answered from the provider's recent call of
// the same reference within 10 minutes, else computed once.
asio::awaitable<void> provider_call(std::shared_ptr<Links> links, std::shared_ptr<bus::Bus> bus,
                                    ProviderConn provider, std::uint64_t conn, wire::Call call, LineSender writer) {
  std::optional<CallSlot::Filled> got;
  // Only the provider's current link speaks for it: a call still being
  // read on a link that a newer one replaced, or whose credential was
  // renewed or removed, is refused.
  if (!bus->provider_current(provider.id, conn)) {
    got = refusal(fmt::format("refused: {}", "the provider is not connected"));
  } else {
    const std::uint64_t now = ombrel_config_common::epoch_ms_now();
    const bool known = bus->provider_call(provider.id, call.reference) != nullptr;
    auto [slot, fresh] = links->provider_call_slot(provider.id, call.reference, now, known);
    if (fresh) {
      bus->record_provider_call(provider.id, call.reference);
      CallSlot::Filled filled;
      try {
        filled = co_await compute_call(links, bus, provider.id, conn, call, now);
      } catch (const std::exception& e) {
        Answer failed{Answer::Failed{e.what()}};
        filled = CallSlot::Filled{cbus::to_value(failed), std::string("failed: ") + e.what()};
      }
      slot->fill.send(std::move(filled));
    }
    auto watch = slot->filled;
    got = watch.get();
    while (!got) {
      if (!co_await watch.changed()) break;
      got = watch.get();
    }
  }
  provider.busy->fetch_sub(1);
  if (got) write_answer(writer, std::move(call.reference), std::move(*got));
}

}  // namespace

std::expected<ProviderConn, std::string> provider_hello(Links& links, std::uint64_t conn, const wire::Hello& hello,
                                                        std::optional<pid_t> pid, const LineSender& writer) {
  auto the_bus = links.bus();
  if (!the_bus) return std::unexpected(std::string("this runner has no message bus"));
  if (!pid || *pid <= 0) return std::unexpected(std::string("cannot tell which process connected"));
  if (!hello.credential) return std::unexpected(std::string(kNoSuchProvider));

  ProviderConn accepted;
  // The bus's hold on the link: a sender of its writer (the welcome, the
  // mail handed to the provider, the `end` of a replaced or revoked link)
  // and the kick that ends it.
  bus::ProviderConn handle;
  handle.number = conn;
  handle.write = [writer](std::string line) { return writer.push_text(std::move(line)); };
  handle.stop = [box = writer.box()] {
    if (box) box->kick.try_send('k');
  };
  const std::string name = hello.name.value_or("");
  auto taken = the_bus->provider_take(name, hello.credential->expose(), std::move(handle));
  if (!taken) {
    log::info(kLinkTarget, "link: provider not accepted",
              {{"conn", conn}, {"provider", bus::model::provider_name_ok(name) ? name : std::string("<invalid>")}});
    return std::unexpected(std::move(taken.error()));
  }
  accepted.id = std::move(*taken);
  return accepted;
}

asio::awaitable<bool> on_provider_line(std::shared_ptr<Links> links, std::uint64_t conn, const ProviderConn& provider,
                                       wire::Line line, const LineSender& writer) {
  switch (line.index()) {
    case wire::kHello:
      writer.push(wire::Line(std::in_place_index<wire::kWelcome>, closing_line("a provider introduces itself once")));
      co_return false;
    case wire::kEnd:
      co_return false;
    case wire::kMailDone: {
      const auto& done = std::get<wire::kMailDone>(line);
      if (auto bus = links->bus()) bus->provider_mail_done(provider.id, conn, done.id, done.ok);
      co_return true;
    }
    case wire::kCall: {
      auto& call = std::get<wire::kCall>(line);
      auto bus = links->bus();
      if (!bus) {
        write_answer(writer, std::move(call.reference), refusal("refused: this runner has no message bus"));
        co_return true;
      }
      // Counted before anything else: a call refused as one too many at
      // once still uses up one of the minute's.
      if (!bus->provider_call_counted(provider.id)) {
        log::info(kLinkTarget, "link: a provider over its calls a minute, connection closed",
                  {{"conn", conn}, {"provider", provider.id}});
        co_return false;
      }
      if (provider.busy->fetch_add(1) >= kProviderCallsAtOnce) {
        provider.busy->fetch_sub(1);
        write_answer(writer, std::move(call.reference),
                     refusal(fmt::format("refused: {} calls are being worked out already", kProviderCallsAtOnce)));
        co_return true;
      }
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, provider_call(std::move(links), std::move(bus), provider, conn, std::move(call), writer),
                     asio::detached);
      co_return true;
    }
    default:
      co_return true;
  }
}

}  // namespace ombrel_runner::endpoint::link
