// Agent operations: one bus request of a session, for its mailbox.
#include <fmt/format.h>

#include "common/text.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/model/asks.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/outcome.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;
using ombrel_connector::bus::Answer;
using ombrel_connector::bus::Req;

namespace {

constexpr std::size_t kTextMax = 8192;
constexpr std::size_t kCwdMax = 4096;
constexpr std::uint32_t kRetentionMaxHours = 720;
constexpr std::string_view kShowLanguage = "<show-me-your-language>";
constexpr std::string_view kTooManyAsks = "limit: too many questions waiting for the user";

Answer refused(std::string reason) { return Answer{Answer::Refused{std::move(reason)}}; }
Answer failed(std::string reason) { return Answer{Answer::Failed{std::move(reason)}}; }

}  // namespace

asio::awaitable<Answer> Bus::act(std::optional<Chain> chain, Req req, std::string caller, const LiveFacts& facts) {
  const bool tool = chain.has_value();
  const Sender me = Sender::mailbox(caller);
  bool mail_off = false;
  {
    auto r = registry();
    if (const auto* m = model::by_id(*r, caller)) {
      if (m->no_consent)
        co_return refused("the user has not connected this session's agent to Ombrel Vask's bus, or turned it off");
      mail_off = m->mail_off;
    }
  }

  Answer answer;
  if (auto* wanted = std::get_if<Req::Send>(&req.value)) {
    const std::string_view trimmed = ombrel_config_common::trim(wanted->text);
    if (trimmed.empty()) co_return failed("the message is empty");
    if (wanted->text.size() > kTextMax) co_return failed(fmt::format("the message is longer than {} bytes", kTextMax));
    if (mail_off) co_return refused("mail is off for this session");
    if (trimmed == kShowLanguage) {
      if (auto card = lang(wanted->to, tool)) co_return Answer{Answer::Lang{std::move(*card)}};
    }
    std::optional<std::string> to;
    if (wanted->to == "host") {
      to = "host";
    } else {
      auto r = registry();
      to = model::address(*r, wanted->to);
    }
    if (!to) {
      if (wanted->to == "bus")
        co_return failed(tool ? "bus is a stone: see `ombrel_bus op lang`" : "bus is a stone: see `ombrel-bus lang bus`");
      co_return Answer{Answer::Unknown{wanted->to, suggest(wanted->to)}};
    }
    if (*to == caller) co_return failed("that is your own mailbox");
    const auto level = wanted->level.value_or(ombrel_proto::BusLevel::norm);
    co_return co_await this->send(me, std::move(chain), std::move(*to), std::move(wanted->text), facts, std::move(wanted->re), 0,
                            false, level);
  } else if (std::holds_alternative<Req::List>(req.value)) {
    answer.value = Answer::List{list(caller, now(), {})};
  } else if (auto* status = std::get_if<Req::Status>(&req.value)) {
    auto r = registry();
    answer.value = Answer::Status{status->msg_id, std::string(model::status_of(*r, me, status->msg_id))};
  } else if (auto* cancel = std::get_if<Req::Cancel>(&req.value)) {
    auto r = registry();
    if (model::cancel(*r, me, cancel->msg_id)) {
      answer.value = Answer::Ok{};
    } else {
      answer.value = Answer::Failed{std::string(model::not_withdrawn(*r, me, cancel->msg_id))};
    }
  } else if (auto* keep = std::get_if<Req::Retention>(&req.value)) {
    if (keep->keep.kind == ombrel_proto::Retention::Kind::Permanent)
      co_return refused("only the user keeps a mailbox for good");
    if (keep->keep.hours > kRetentionMaxHours) co_return refused("at most 720 hours (30 days)");
    auto r = registry();
    auto* m = model::by_id(*r, caller);
    if (!m) co_return refused("no such mailbox");
    m->retention = keep->keep;
    answer.value = Answer::Ok{};
  } else if (auto* end = std::get_if<Req::AskEnd>(&req.value)) {
    if (end->why.size() > kTextMax) co_return failed("the reason is too long");
    const std::string id = new_id("a");
    const std::uint64_t now = this->now();
    model::AskEnd outcome;
    std::uint64_t window = 0;
    {
      auto r = registry();
      outcome = model::ask_end(*r, caller, end->why, now, id);
      window = r->limits.message_life_ms;
    }
    if (outcome == model::AskEnd::TooMany) {
      denied(me, "host", kTooManyAsks);
      answer.value = Answer::Limited{};
    } else if (outcome == model::AskEnd::NoLiveSession) {
      answer.value = Answer::Refused{"your session is not running"};
    } else {
      log::info(kLogTarget, "bus: an agent asks to end its session", {{"mailbox", caller}});
      answer.value = Answer::AskPending{id, now + window};
    }
  } else if (auto* spawn = std::get_if<Req::AskSpawn>(&req.value)) {
    bool known = false;
    if (session_types_) {
      for (const auto& t : *session_types_->load())
        if (t.id == spawn->session_type && t.enabled) known = true;
    }
    if (!known) co_return refused(fmt::format("no session type `{}` on this runner", spawn->session_type));
    if (ombrel_config_common::trim(spawn->cwd).empty() || spawn->cwd.size() > kCwdMax || spawn->why.size() > kTextMax)
      co_return failed("a folder is needed, and a short reason");
    const std::string id = new_id("a");
    const std::uint64_t now = this->now();
    bool asked = false;
    std::uint64_t window = 0;
    {
      auto r = registry();
      asked = model::ask_spawn(*r, caller, spawn->session_type, spawn->cwd, spawn->why, now, id);
      window = r->limits.message_life_ms;
    }
    if (!asked) {
      denied(me, "host", kTooManyAsks);
      answer.value = Answer::Limited{};
    } else {
      log::info(kLogTarget, "bus: an agent asks to start a session",
                {{"mailbox", caller}, {"session_type", spawn->session_type}});
      answer.value = Answer::AskPending{id, now + window};
    }
  } else if (std::holds_alternative<Req::Rename>(req.value)) {
    answer.value = Answer::Refused{
        fmt::format("your address {} never changes; your name follows the session's name in Ombrel Vask", caller)};
  } else if (auto* l = std::get_if<Req::Lang>(&req.value)) {
    if (auto card = lang(l->stone, tool)) {
      answer.value = Answer::Lang{std::move(*card)};
    } else {
      answer.value = Answer::Unknown{l->stone, {}};
    }
  } else {
    answer.value = Answer::Failed{"not a request of an agent"};
  }
  commit();
  co_return answer;
}

}  // namespace ombrel_runner::bus
