// Mailboxes kept in step with the runner's live sessions.
#include <climits>
#include <filesystem>

#include "runner/bus/bus.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/send.hpp"
#include "runner/bus/model/user_log.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMcpUpLifeMs = 60'000;
constexpr std::string_view kEndedBeforeUp = "the session ended before it came up";

// The last component of the folder when it is a plain name.
std::string folder_label(const std::optional<std::string>& cwd) {
  if (!cwd) return {};
  const std::filesystem::path p(*cwd);
  const std::string last = p.filename().string();
  // A path that ends in a slash has an empty filename: "/work/app" gives "app", "/work/app/" gives
  // no label.
  if (last.empty() || last == "." || last == ".." || last == "/") return {};
  return last;
}

bool is_agent_kind(const std::optional<std::string>& agent) {
  return agent && (*agent == "codex" || *agent == "claude");
}

}  // namespace

// Takes one reading of the session table under its mutex: records for the model, facts for the
// callers, and the ids of all sessions in running. Withholding comes first because the records are
// built from bus_withheld. Without a consent_ source the set is empty, so every codex or claude
// session is withheld.
asio::awaitable<SessionsRead> Bus::sessions() {
  const bool mail_default = settings_ ? settings_->load()->mail : true;
  const auto consent = consent_ ? consent_->load() : std::make_shared<const runner_settings::ConnectedSet>();
  SessionsRead out;
  auto lock = co_await sessions_->mutex.lock();
  // Withholding: once per session, for the rest of its life.
  for (auto& [id, h] : sessions_->map) {
    // A session already withheld is skipped, so a later consent does not give the bus back and the
    // log line appears once.
    if (!is_agent_kind(h.agent) || consent->contains(*h.agent) || h.bus_withheld) continue;
    log::info(kLogTarget, "bus: its agent was disconnected, the bus is withheld from it",
              {{"session", id.to_string()}});
    h.bus_withheld = true;
    h.bus_credential.reset();
  }
  const std::uint64_t now = this->now();
  std::unordered_map<SessionId, std::uint64_t> mcp;
  {
    std::lock_guard mcp_lock(mcp_mutex_);
    // An entry stamped later than now gets age 0; the unsigned subtraction would otherwise wrap to
    // a huge age and drop it. The copy lets the loop below run without mcp_mutex_.
    std::erase_if(mcp_up_, [&](const auto& e) {
      const std::uint64_t age = e.second > now ? 0 : now - e.second;
      return !sessions_->map.contains(e.first) || age >= kMcpUpLifeMs;
    });
    mcp = mcp_up_;
  }
  for (const auto& [id, h] : sessions_->map) {
    out.running.insert(id);
    const bool codex = h.agent && *h.agent == "codex";
    if (!codex && !h.claude_mark) continue;
    const bool ended = h.cells && h.cells->ended.load();
    const bool coming_up = h.cells && h.cells->starting.load() && !ended;
    const std::optional<std::string> thread = codex ? h.conversation : std::nullopt;
    std::optional<std::string> reason;
    if (h.bus_withheld) {
      // Only a codex session that has its conversation and is past starting can lack its MCP
      // entry; before that a missing entry says nothing. Withheld consent takes precedence as the
      // reason.
      reason = "no_consent";
    } else if (codex && thread && !coming_up && !mcp.contains(id)) {
      reason = h.mcp_at_start ? "no_mcp" : "no_mcp_start";
    }
    const std::uint8_t own = h.cells ? h.mail() : 2;
    // 2 follows the default, 1 is on and any other value is off: own 0 with a default of true
    // gives false.
    const bool mail_on = own == 2 ? mail_default : own == 1;
    std::string name = h.cells ? h.user_name() : std::string();
    if (name.empty() && h.cells) name = h.agent_name();
    model::LiveSession rec;
    rec.kind = h.session_type;
    rec.name = std::move(name);
    rec.folder = folder_label(h.cwd);
    rec.durable = thread;
    rec.agent = h.agent;
    rec.session_id = id;
    rec.cannot_send = std::move(reason);
    rec.exited = ended;
    rec.mail_on = mail_on;
    rec.consent = !h.bus_withheld;
    out.records.push_back(std::move(rec));
    SessionFacts f;
    f.proc_start_us = h.proc_start_us;
    f.program = !h.launch.program.empty() ? h.launch.program : h.agent.value_or(std::string());
    f.cwd = h.cwd;
    f.thread = thread;
    f.pid = h.pid;
    // A larger value would not fit the signed pid, so agent_pid is then left as it was.
    if (h.process_start_token && h.process_start_token->second <= static_cast<std::uint32_t>(INT32_MAX))
      f.agent_pid = static_cast<std::int32_t>(h.process_start_token->second);
    f.conversation = h.conversation;
    f.codex = codex;
    f.coming_up = coming_up;
    out.facts.emplace(id, std::move(f));
  }
  co_return out;
}

// Brings the registry in line with a fresh reading of the sessions, then fails the messages that
// can no longer arrive. The order matters: the changes are judged against the coming-up and
// restarting tables of the previous pass, and only afterwards are those tables brought up to date.
asio::awaitable<LiveFacts> Bus::reconcile() {
  SessionsRead read = co_await sessions();
  // A session's recent bus calls are answered again only while it runs.
  if (links_) links_->sessions_ended(read.running);
  std::set<std::string, std::less<>> disconnected;
  for (std::string_view kind : {"claude", "codex"})
    if (!connected(kind)) disconnected.emplace(kind);
  std::vector<model::MailboxChange> changes;
  {
    auto r = registry();
    const std::uint64_t now = this->now();
    changes = model::reconcile(*r, read.records, now, [] { return short_id("mb-"); });
    model::withhold_offline(*r, disconnected);
  }
  for (const auto& c : changes) {
    using K = model::MailboxChange::Kind;
    if (c.kind == K::Created) {
      log::debug(kLogTarget, "bus: mailbox created", {{"id", c.id}});
    } else if (c.kind == K::Online) {
      log::debug(kLogTarget, "bus: mailbox online", {{"id", c.id}});
    } else {
      log::debug(kLogTarget, "bus: mailbox offline", {{"id", c.id}});
      std::optional<SessionId> was;
      {
        std::lock_guard lock(coming_up_mutex_);
        // The table still holds the previous pass here, so a hit means the mailbox's session was
        // coming up when last seen. If that session is restarting, its messages stay queued.
        if (auto it = coming_up_.find(c.id); it != coming_up_.end()) was = it->second;
      }
      bool kept = false;
      if (was) {
        std::lock_guard lock(restarting_mutex_);
        kept = restarting_.contains(*was);
      }
      if (was && !kept) fail_never_up(c.id);
    }
  }
  // The coming-up table, from this reading.
  std::map<std::string, SessionId> coming_up;
  {
    auto r = registry();
    for (const auto& rec : read.records) {
      if (rec.exited) continue;
      const auto f = read.facts.find(rec.session_id);
      if (f == read.facts.end() || !f->second.codex) continue;
      // A codex session counts as coming up while it has no conversation or is still starting; one
      // with a conversation that has finished starting is left out.
      if (f->second.thread && !f->second.coming_up) continue;
      for (const auto& m : r->mailboxes) {
        if (m.session == rec.session_id) {
          coming_up.emplace(m.id, rec.session_id);
          break;
        }
      }
    }
  }
  {
    std::lock_guard lock(coming_up_mutex_);
    coming_up_ = std::move(coming_up);
  }
  {
    std::lock_guard lock(restarting_mutex_);
    // Forgets restarts whose session has no facts in this reading. Done before the offline changes
    // were handled, it would let a restarting session's messages fail.
    std::erase_if(restarting_, [&](const SessionId& id) { return !read.facts.contains(id); });
  }
  fail_no_consent();
  co_return std::move(read.facts);
}

// Takes the messages out of the registry first and reports on them afterwards. A message from the
// host gets a Failed status in the user's log; any other sender is told through tell_undelivered.
void Bus::fail_never_up(const std::string& mailbox) {
  std::vector<model::Queued> taken;
  {
    auto r = registry();
    taken = model::take_coming_up(*r, mailbox);
  }
  for (const auto& q : taken) {
    log::info(kLogTarget, "bus: the session ended before it came up, its message failed",
              {{"mailbox", mailbox}, {"msg", q.id}});
    if (q.from.kind == Sender::Kind::Host) {
      auto r = registry();
      model::host_status(*r, q.id, ombrel_proto::BusMessageStatus::Failed{std::string(kEndedBeforeUp)});
    } else {
      tell_undelivered(q.from, q.id, mailbox, q.chain, 2);
    }
  }
  // One commit covers the whole batch, and nothing is committed when no message was taken.
  if (!taken.empty()) commit();
}

// Works like fail_never_up but over the whole registry, so each message comes paired with its
// mailbox, which the report needs.
void Bus::fail_no_consent() {
  std::vector<std::pair<std::string, model::Queued>> taken;
  {
    auto r = registry();
    taken = model::take_no_consent(*r);
  }
  for (const auto& [mailbox, q] : taken) {
    log::info(kLogTarget, "bus: the session's agent is not connected to the bus, its message failed",
              {{"mailbox", mailbox}, {"msg", q.id}});
    if (q.from.kind == Sender::Kind::Host) {
      auto r = registry();
      model::host_status(*r, q.id, ombrel_proto::BusMessageStatus::Failed{std::string(model::kNoConsent)});
    } else {
      tell_undelivered(q.from, q.id, mailbox, q.chain, 4);
    }
  }
  if (!taken.empty()) commit();
}

}  // namespace ombrel_runner::bus
