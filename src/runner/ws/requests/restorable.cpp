#include "runner/ws/requests/restorable.hpp"

#include <utf8proc.h>

#include "claude_state/jobs.hpp"
#include "claude_state/transcript.hpp"
#include "common/text.hpp"

namespace ombrel_runner::ws::conn {

namespace {

bool is_candidate(const restore::PersistedSession& r) {
  return r.session_type == "claude" && !r.prior.empty() && !r.title && !says_something(r.name) && r.user_name.empty();
}

}  // namespace

bool says_something(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = ombrel_config_common::decode_utf8(text, pos);
    if (ch.valid) {
      switch (utf8proc_category(static_cast<utf8proc_int32_t>(ch.code_point))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
          return true;
        default:
          break;
      }
    }
    pos += ch.length;
  }
  return false;
}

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

std::vector<std::optional<std::string>> look_up_names(const ombrel_claude_state::ClaudeHome& home,
                                                      const std::vector<std::string>& ids) {
  const auto index = ombrel_claude_state::TranscriptIndex::build(home);
  std::vector<std::optional<std::string>> names;
  names.reserve(ids.size());
  for (const auto& id : ids) {
    std::optional<std::string> name = ombrel_claude_state::read_job_name(home, id);
    if (!name) {
      if (const auto* path = index.by_stem(id)) {
        if (auto meta = ombrel_claude_state::read_transcript_meta(*path))
          name = meta->custom_title.empty() ? meta->ai_title : meta->custom_title;
      }
    }
    if (name && !says_something(*name)) name.reset();
    names.push_back(std::move(name));
  }
  return names;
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
    auto job = [home, wanted] { return look_up_names(home, wanted); };
    const auto looked_up = co_await pool.try_run(std::move(job));
    const auto found = looked_up.value_or(std::vector<std::optional<std::string>>(wanted.size()));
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
