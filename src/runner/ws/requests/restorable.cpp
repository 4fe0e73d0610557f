/*
 * Builds the list of sessions that can be restored and sends it as one frame. send_restorable
 * collects the records without a title, looks these up on the pool, stores the results and turns
 * the records into rows, which fit_restorable cuts to the frame limit. The records' mutex is
 * released during the lookup, so the records may change meanwhile and results are matched by
 * `prior`, not by position.
 */
#include "runner/ws/requests/restorable.hpp"

#include <algorithm>
#include <numeric>

#include "proto/frame.hpp"
#include "proto/json_writer.hpp"
#include "runner/log.hpp"
#include "runner/monitor/list_scans.hpp"

#include "claude_state/jobs.hpp"
#include "claude_state/transcript.hpp"
#include "common/text.hpp"

namespace ombrel_runner::ws::conn {

namespace {

// A title that is set but empty means the lookup was done and gave nothing, so such a record is
// not looked up again.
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
  // The session's own name wins, then the user's name for it, then the looked-up title, which may
  // be empty.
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

ombrel_proto::Reply::Restorable fit_restorable(std::uint64_t id, std::vector<ombrel_proto::RestorableInfo> rows) {
  ombrel_proto::Reply::Restorable reply;
  reply.id = id;
  // The kind byte and the reply with an empty list, then each row with the
  // comma before it.
  std::size_t size = 1 + ombrel_proto::reply_text(ombrel_proto::Reply(reply)).size();
  std::vector<std::size_t> lengths(rows.size());
  std::size_t whole = size;
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    text.clear();
    ombrel_proto::json::Writer w(text);
    write_value(w, rows[i]);
    lengths[i] = text.size();
    // Rows of 100 and 120 bytes add 221: both texts and one comma.
    whole += text.size() + (i == 0 ? 0 : 1);
  }
  if (whole <= ombrel_proto::FRAME_MAX) {
    reply.sessions = std::move(rows);
    return reply;
  }
  // Newest first; of two made at the same time, the one listed first (the
  // file lists the sessions that were live when it was written first).
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&rows](std::size_t a, std::size_t b) { return rows[a].last_ts > rows[b].last_ts; });
  // The sorted order only chooses; the reply keeps the given order. With last_ts 5, 9, 7 and room
  // for two, the second and third rows are sent, in that order.
  std::vector<bool> keep(rows.size(), false);
  std::size_t kept = 0;
  // As many as fit: the next older record, with its comma, would not.
  for (const std::size_t i : order) {
    const std::size_t grown = size + lengths[i] + (kept == 0 ? 0 : 1);
    // Stops at the first row that does not fit instead of trying smaller, older ones, so no sent
    // record is older than one left out. If the newest alone is too big, the list is empty.
    if (grown > ombrel_proto::FRAME_MAX) break;
    size = grown;
    keep[i] = true;
    ++kept;
  }
  reply.sessions.reserve(kept);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (keep[i]) reply.sessions.push_back(std::move(rows[i]));
  log::debug("ombrel_runner::ws::conn", "restorable: the list leaves out the oldest records that do not fit one frame",
             {{"left_out", rows.size() - kept}, {"sent", kept}});
  return reply;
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
    // Copies `wanted`, which is needed again below to match the results.
    auto job = [home, wanted] { return list_scans::restorable_titles(home, wanted); };
    const auto looked_up = co_await pool.try_run(std::move(job));
    std::vector<std::optional<std::string>> found(wanted.size());
    // A failed lookup, or one with fewer results, leaves the remaining titles unset here, and they
    // are stored as empty below.
    if (looked_up)
      for (std::size_t i = 0; i < found.size() && i < looked_up->size(); ++i) found[i] = (*looked_up)[i].second;
    auto guard = co_await records.mutex.lock();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      // Goes through all entries, since several records can share one conversation and each of
      // them gets the title.
      for (auto& r : records.entries) {
        if (r.session_type == "claude" && r.prior == wanted[i]) r.title = found[i].value_or(std::string());
      }
    }
  }
  std::vector<ombrel_proto::RestorableInfo> rows;
  {
    auto guard = co_await records.mutex.lock();
    rows.reserve(records.entries.size());
    for (const auto& r : records.entries) rows.push_back(restorable_row(r));
  }
  co_return reply_frame(ombrel_proto::Reply(fit_restorable(id, std::move(rows))));
}

boost::asio::awaitable<void> list_restorable(Outbound& out, std::uint64_t id, RestorableRecords records,
                                             ombrel_claude_state::ClaudeHome home,
                                             ombrel_config_common::async::BlockingPool& pool) {
  Message m = co_await send_restorable(id, records, std::move(home), pool);
  co_await out.push(std::move(m));
}

}  // namespace ombrel_runner::ws::conn
