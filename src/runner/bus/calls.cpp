// Bus calls from sessions: one version-3 line on a fresh connection of the
// local endpoint, authenticated by the session's credential and by the
// calling process being inside the session.
//
// A call whose peer process cannot be told, or whose session's agent pid is
// unknown, is refused like one from outside the session: a credential alone
// never lets a process act for a session it does not run in.
#include <openssl/crypto.h>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "connector/bus_call.hpp"
#include "platform/proc_linux.hpp"
#include "platform/proc_start.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;
using ombrel_connector::bus::Answer;

namespace {

constexpr std::string_view kNotASession =
    "not a session of this runner's bus (restart the session to get a new credential)";
constexpr std::string_view kClaudeUsesTool = "a Claude Code session uses the ombrel_bus tool, not this command";
constexpr std::string_view kOutside = "not called from within the session";
constexpr std::size_t kMaxLookups = 64;

bool same_digest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The part of the process table that the walk up from `caller` towards
// `session_pid` reads: each process on the way with its parent, at most 64.
// The walk gives the same answer on it as on the whole table (a process it
// cannot read ends it either way, and with none read it compares pids),
// without reading every process of the machine on each call.
std::unordered_map<std::int32_t, std::int32_t> ancestry(std::int32_t caller, std::int32_t session_pid) {
  std::unordered_map<std::int32_t, std::int32_t> parents;
  std::int32_t at = caller;
  for (std::size_t step = 0; step < kMaxLookups && at != session_pid; ++step) {
    const auto stat = ombrel_platform::proc::read_stat(at);
    if (!stat) break;
    parents.emplace(at, stat->parent);
    if (stat->parent == 0 || stat->parent == at) break;
    at = stat->parent;
  }
  return parents;
}

}  // namespace

bool under_session(const std::unordered_map<std::int32_t, std::int32_t>& parents,
                   const std::function<std::optional<std::uint64_t>(std::int32_t)>& start_of,
                   std::int32_t session_pid, std::optional<std::uint64_t> recorded_start, std::int32_t caller) {
  if (recorded_start) {
    const auto now_start = start_of(session_pid);
    if (!now_start || *now_start != *recorded_start) return false;
  }
  std::optional<std::uint64_t> current_start = start_of(caller);
  if (parents.empty()) return caller == session_pid;
  std::int32_t current = caller;
  for (std::size_t step = 0; step < kMaxLookups; ++step) {
    if (current == session_pid) return true;
    const auto it = parents.find(current);
    if (it == parents.end()) return false;
    const std::int32_t parent = it->second;
    if (parent == 0 || parent == current) return false;
    const auto parent_start = start_of(parent);
    // A parent that started after its child holds a reused pid.
    if (!parent_start || !current_start || *parent_start > *current_start) return false;
    current = parent;
    current_start = parent_start;
  }
  return false;
}

asio::awaitable<Answer> Bus::handle(std::string line, std::optional<pid_t> pid) {
  auto call = ombrel_connector::bus::read_call(line);
  if (!call) co_return Answer{Answer::Failed{ombrel_connector::bus::not_a_bus_call(call.error())}};
  if (call->v != ombrel_connector::bus::kCallVersion)
    co_return Answer{Answer::Refused{fmt::format("this bus speaks version {}", ombrel_connector::bus::kCallVersion)}};
  const std::string digest = ombrel_config_common::sha256_hex(call->cap.expose());

  std::optional<SessionId> session;
  {
    auto lock = co_await sessions_->mutex.lock();
    for (const auto& [id, h] : sessions_->map) {
      if (h.cells && h.cells->ended.load()) continue;
      if (h.bus_credential && same_digest(*h.bus_credential, digest)) {
        session = id;
        break;
      }
    }
  }
  LiveFacts facts;
  std::optional<std::string> mailbox;
  if (session) {
    facts = co_await reconcile();
    mailbox = mailbox_id(*session);
  }
  if (!session || !mailbox) co_return Answer{Answer::Refused{std::string(kNotASession)}};

  std::optional<SessionId> agent;
  {
    auto r = registry();
    if (const auto* m = model::by_id(*r, *mailbox)) agent = m->session;
  }
  const auto live = agent ? facts.find(*agent) : facts.end();
  const bool checked = live != facts.end();
  if (checked) {
    if (!live->second.codex) co_return Answer{Answer::Refused{std::string(kClaudeUsesTool)}};
    bool inside = false;
    if (pid && *pid > 0 && live->second.pid) {
      const auto session_pid = static_cast<std::int32_t>(*live->second.pid);
      const auto caller = static_cast<std::int32_t>(*pid);
      inside = under_session(
          ancestry(caller, session_pid), [](std::int32_t p) { return ombrel_platform::process_start_us(p); },
          session_pid, live->second.proc_start_us, caller);
    }
    if (!inside) {
      log::warn(kLogTarget, "bus: a call with a session's credential from outside the session, refused",
                {{"mailbox", *mailbox}});
      co_return Answer{Answer::Refused{std::string(kOutside)}};
    }
  }

  if (call->req.kind() == ombrel_connector::bus::ReqKind::McpUp) {
    if (!checked) co_return Answer{Answer::Ok{}};
    bool fresh = false;
    {
      std::lock_guard lock(mcp_mutex_);
      fresh = mcp_up_.insert_or_assign(*agent, now()).second;
    }
    if (fresh) {
      log::info(kLogTarget, "bus: the session's MCP server is up", {{"mailbox", *mailbox}});
      co_await reconcile();
      commit();
    }
    co_return Answer{Answer::Ok{}};
  }
  co_return co_await act(std::nullopt, std::move(call->req), *mailbox, facts);
}

}  // namespace ombrel_runner::bus
