#include "runner/ws/requests/restorable.hpp"

#include "runner/monitor/list_scans.hpp"


#include "claude_state/jobs.hpp"
#include "claude_state/transcript.hpp"
#include "common/text.hpp"

namespace ombrel_runner::ws::conn {

namespace {

bool is_candidate(const restore::PersistedSession& r) {
  return r.session_type == "claude" && !r.prior.empty() && !r.title && !says_something(r.name) && r.user_name.empty();
}

}  // namespace

bool says_something(std::string_view text) { return list_scans::says_something(text); }

ombrel_proto::RestorableInfo restorable_row(const restore::PersistedSession& r) {
  ombrel_proto::RestorableInfo row;
  row.session_id = r.session_id;
  row.session_type = r.session_type;
  row.cwd = r.cwd;
  if (says_something(r.name)) {
    row.name = r.name;
  } else if (!r.user_name.empty()) {
    row.name = r.user_name;
  } else if (r.title) {
    row.name = *r.title;
  }
  row.last_ts = r.last_ts;
  row.refused = r.refused;
  row.refused_detail = r.refused_detail;
  row.resume_anyway = r.resume_anyway;
  row.modes = true;
  return row;
}

boost::asio::awaitable<Message> send_restorable(std::uint64_t id, RestorableRecords records,
                                                ombrel_claude_state::ClaudeHome home,
                                                ombrel_config_common::async::BlockingPool& pool) {
  std::vector<std::string> wanted;
  {
    auto guard = co_await records.mutex.lock();
    for (const auto& r : records.entries)
      if (is_candidate(r)) wanted.push_back(r.prior);
  }
  if (!wanted.empty()) {
    auto job = [home, wanted] { return list_scans::restorable_titles(home, wanted); };
    const auto looked_up = co_await pool.try_run(std::move(job));
    std::vector<std::optional<std::string>> found(wanted.size());
    if (looked_up)
      for (std::size_t i = 0; i < found.size() && i < looked_up->size(); ++i) found[i] = (*looked_up)[i].second;
    auto guard = co_await records.mutex.lock();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      for (auto& r : records.entries) {
        if (r.session_type == "claude" && r.prior == wanted[i]) r.title = found[i].value_or(std::string());
      }
    }
  }
  ombrel_proto::Reply::Restorable reply;
  reply.id = id;
  {
    auto guard = co_await records.mutex.lock();
    reply.sessions.reserve(records.entries.size());
    for (const auto& r : records.entries) reply.sessions.push_back(restorable_row(r));
  }
  co_return reply_frame(ombrel_proto::Reply(std::move(reply)));
}

boost::asio::awaitable<void> list_restorable(Outbound& out, std::uint64_t id, RestorableRecords records,
                                             ombrel_claude_state::ClaudeHome home,
                                             ombrel_config_common::async::BlockingPool& pool) {
  Message m = co_await send_restorable(id, records, std::move(home), pool);
  co_await out.push(std::move(m));
}

}  // namespace ombrel_runner::ws::conn
