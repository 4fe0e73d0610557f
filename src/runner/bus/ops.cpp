// Agent operations: one bus request of a session, for its mailbox.
#include <climits>

#include <fmt/format.h>

#include "claude_state/instances.hpp"
#include "common/text.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/model/asks.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/outcome.hpp"
#include "runner/log.hpp"
#include "runner/monitor/claude_peer.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;
using ombrel_connector::bus::Answer;
using ombrel_connector::bus::Req;

namespace {

// Counted in bytes, not characters; it bounds the reasons given with questions to the user as well
// as messages.
constexpr std::size_t kTextMax = 8192;
constexpr std::size_t kCwdMax = 4096;
// 720 / 24 = 30 days; exactly 720 is still accepted.
constexpr std::uint32_t kRetentionMaxHours = 720;
constexpr std::string_view kShowLanguage = "<show-me-your-language>";
constexpr std::string_view kTooManyAsks = "limit: too many questions waiting for the user";
// Kept for each session: recording a 65th call drops the oldest.
constexpr std::size_t kCallsKept = 64;

Answer refused(std::string reason) { return Answer{Answer::Refused{std::move(reason)}}; }
Answer failed(std::string reason) { return Answer{Answer::Failed{std::move(reason)}}; }

}  // namespace

// Turns one request into one answer. A chain marks a tool call, which also selects the wording of
// the language help. The registry handle is held in inner scopes and let go before each co_await.
// Branches that set `answer` run on to the commit at the end, while those that co_return early
// skip it; a send hands its whole outcome to send().
asio::awaitable<Answer> Bus::act(std::optional<Chain> chain, Req req, std::string caller, const LiveFacts& facts) {
  const bool tool = chain.has_value();
  const Sender me = Sender::mailbox(caller);
  bool mail_off = false;
  {
    auto r = registry();
    // A caller without a mailbox passes this check, with mail_off left false.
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
    // The untrimmed text is measured, so blanks count: 8190 letters and 3 spaces make 8193 bytes,
    // which is too long.
    if (wanted->text.size() > kTextMax) co_return failed(fmt::format("the message is longer than {} bytes", kTextMax));
    if (mail_off) co_return refused("mail is off for this session");
    if (trimmed == kShowLanguage) {
      // When there is no card for this address, the text goes on as an ordinary message.
      if (auto card = lang(wanted->to, tool)) co_return Answer{Answer::Lang{std::move(*card)}};
    }
    std::optional<std::string> to;
    // Taken as it stands, without an address lookup in the registry.
    if (wanted->to == "host") {
      to = "host";
    } else {
      auto r = registry();
      to = model::address(*r, wanted->to);
    }
    if (!to) {
      // Reached only when the lookup found no address for the name.
      if (wanted->to == "bus")
        co_return failed(tool ? "bus is a stone: see `ombrel_bus op lang`" : "bus is a stone: see `ombrel-bus lang bus`");
      co_return Answer{Answer::Unknown{wanted->to, suggest(wanted->to)}};
    }
    // Compares the resolved address, so a name that leads back to the caller is caught too.
    if (*to == caller) co_return failed("that is your own mailbox");
    const auto level = wanted->level.value_or(ombrel_proto::BusLevel::norm);
    co_return co_await this->send(me, std::move(chain), std::move(*to), std::move(wanted->text), facts, std::move(wanted->re), 0,
                            false, level);
  } else if (std::holds_alternative<Req::List>(req.value)) {
    // Gathered before the list is built, because this may suspend.
    const std::map<std::string, std::string> native = co_await native_refs(facts);
    answer.value = Answer::List{list(caller, now(), native)};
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
    // Hours are checked before the registry is taken, and the mailbox is changed only once both
    // checks have passed.
    if (keep->keep.hours > kRetentionMaxHours) co_return refused("at most 720 hours (30 days)");
    auto r = registry();
    auto* m = model::by_id(*r, caller);
    if (!m) co_return refused("no such mailbox");
    m->retention = keep->keep;
    answer.value = Answer::Ok{};
  } else if (auto* end = std::get_if<Req::AskEnd>(&req.value)) {
    if (end->why.size() > kTextMax) co_return failed("the reason is too long");
    const std::string id = new_id("a");
    // Read once, so that the question's start and the deadline in the answer rest on the same
    // moment.
    const std::uint64_t now = this->now();
    model::AskEnd outcome;
    std::uint64_t window = 0;
    {
      auto r = registry();
      outcome = model::ask_end(*r, caller, end->why, now, id);
      // Copied out while the handle is held, because the answer is built after it is released.
      window = r->limits.message_life_ms;
    }
    if (outcome == model::AskEnd::TooMany) {
      denied(me, "host", kTooManyAsks);
      answer.value = Answer::Limited{};
    } else if (outcome == model::AskEnd::NoLiveSession) {
      answer.value = Answer::Refused{"your session is not running"};
    } else {
      log::info(kLogTarget, "bus: an agent asks to end its session", {{"mailbox", caller}});
      // The deadline is the asking time plus the life of a message: asked at 1000 with a life of
      // 5000, it ends at 6000.
      answer.value = Answer::AskPending{id, now + window};
    }
  } else if (auto* spawn = std::get_if<Req::AskSpawn>(&req.value)) {
    // Stays false when no session types are loaded, so that each request to start a session is
    // then refused. A type that is present but not enabled is treated like an unknown one.
    bool known = false;
    if (session_types_) {
      for (const auto& t : *session_types_->load())
        if (t.id == spawn->session_type && t.enabled) known = true;
    }
    if (!known) co_return refused(fmt::format("no session type `{}` on this runner", spawn->session_type));
    // A folder of blanks counts as empty, and the limits on folder and reason are in bytes.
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
  // Also runs after a failed or limited request that got this far, not just after a change.
  commit();
  co_return answer;
}

// Maps mailbox ids to the references by which running Claude instances are known. It joins three
// sources: the instances read from the state folder, the live facts of sessions, and the
// mailboxes. A mailbox without a match is simply left out, so an empty map is a normal result.
asio::awaitable<std::map<std::string, std::string>> Bus::native_refs(const LiveFacts& facts) {
  std::map<std::string, std::string> out;
  bool any_claude = false;
  // With only Codex sessions, or none, the state folder is not read at all.
  for (const auto& [id, f] : facts) any_claude = any_claude || !f.codex;
  if (!any_claude) co_return out;
  // Holds its own copy of the folder, since it runs on a pool thread while this coroutine is
  // suspended.
  auto read = [home = ombrel_claude_state::ClaudeHome{claude_home_}] {
    return ombrel_claude_state::live_instances(home);
  };
  auto* pool = pool_.get();
  auto live = co_await ombrel_config_common::async::BlockingPool::try_run(pool, std::move(read));
  if (!live || live->empty()) co_return out;
  // Taken after the wait, so the mailboxes are as they are now. `facts` is older, hence a session
  // may be absent from it.
  auto r = registry();
  for (const auto& m : r->mailboxes) {
    if (m.offline_since || !m.session) continue;
    const auto f = facts.find(*m.session);
    if (f == facts.end() || f->second.codex) continue;
    std::optional<std::int32_t> child;
    // The pid is unsigned. A value above INT32_MAX would not fit the signed type, so it is left
    // unset and the match rests on the other facts.
    if (f->second.pid && *f->second.pid <= static_cast<std::uint32_t>(INT32_MAX))
      child = static_cast<std::int32_t>(*f->second.pid);
    auto peer = claude_peer::peer_of(*live, f->second.agent_pid, child, f->second.conversation);
    if (!peer.ref.empty()) out.emplace(m.id, std::move(peer.ref));
  }
  co_return out;
}

// --- call references ------------------------------------------------------------

std::shared_ptr<CallAnswer> Bus::record_call(const SessionId& session, std::string ref) {
  // The cell is shared by the kept record and the caller, so a record pushed out by newer calls
  // does not invalidate the caller's pointer.
  auto cell = std::make_shared<CallAnswer>();
  std::lock_guard lock(calls_mutex_);
  auto& kept = calls_[session];
  kept.push_back(CallRef{std::move(ref), cell});
  while (kept.size() > kCallsKept) kept.pop_front();
  return cell;
}

void Bus::answer_call(const std::shared_ptr<CallAnswer>& cell, nlohmann::json answer) {
  if (!cell) return;
  // call_status and by_ref read the cells under this same mutex.
  std::lock_guard lock(calls_mutex_);
  *cell = std::move(answer);
}

void Bus::forget_calls(const SessionId& session) {
  std::lock_guard lock(calls_mutex_);
  calls_.erase(session);
}

// Answers a status request that names a call still in progress. No value means that this table
// does not settle it: another kind of request, an unknown reference, or a call that already has
// its answer.
std::optional<Answer> Bus::call_status(const SessionId& session, const Req& req) {
  const auto* status = std::get_if<Req::Status>(&req.value);
  if (!status) return std::nullopt;
  std::lock_guard lock(calls_mutex_);
  const auto it = calls_.find(session);
  if (it == calls_.end()) return std::nullopt;
  for (const auto& call : it->second) {
    if (call.ref != status->msg_id) continue;
    if (call.answer->has_value()) return std::nullopt;
    return Answer{Answer::Status{call.ref, "running"}};
  }
  return std::nullopt;
}

// Replaces a call's reference in a status request with the message id from that call's answer. If
// call "c7" was answered with {"msg_id":"m12"}, a status request for "c7" becomes one for "m12".
// Other requests, unknown references and unanswered calls pass through unchanged.
Req Bus::by_ref(const SessionId& session, Req req) {
  auto* status = std::get_if<Req::Status>(&req.value);
  if (!status) return req;
  std::lock_guard lock(calls_mutex_);
  const auto it = calls_.find(session);
  if (it == calls_.end()) return req;
  for (const auto& call : it->second) {
    if (call.ref != status->msg_id) continue;
    const CallAnswer& answer = *call.answer;
    if (answer && answer->is_object()) {
      // Both checks are needed: an answer may carry no id, and get<std::string> throws on a value
      // that is not a string.
      const auto id = answer->find("msg_id");
      if (id != answer->end() && id->is_string()) status->msg_id = id->get<std::string>();
    }
    break;
  }
  return req;
}

}  // namespace ombrel_runner::bus
