// The restorable list: one row per session that was open when the runner
// last stopped. Claude Code records without a usable name get the name the
// user or Claude Code gave the conversation, looked up once in Claude Code's
// own files (the job state first, then the transcript's titles) on the
// blocking pool; an empty looked-up name means "looked up, nothing found".
//
// The records' lock is held only briefly, three times, never across the
// lookup; results are matched back by type and conversation id, not by
// position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "claude_state/home.hpp"
#include "common/async/blocking_pool.hpp"
#include "common/async/mutex.hpp"
#include "proto/reply.hpp"
#include "proto/session_record.hpp"
#include "runner/launch/persisted.hpp"
#include "runner/ws/sessions_reply.hpp"

namespace ombrel_runner::ws::conn {

// At least one Unicode letter or number.
bool says_something(std::string_view text);

// The row of one record; its name is the record's name when that says
// something, else its user-given name, else the looked-up name (`title`).
ombrel_proto::RestorableInfo restorable_row(const restore::PersistedSession& record);

// The restorable reply with `id`, made to fit one frame. Records pile up
// (every session left open at a quit that was neither restored nor
// dismissed stays), and a list refused as too large would offer none of
// them: when the rows do not all fit, the reply carries as many of the
// newest by `last_ts` as fit (of equal times, the earlier in the list), in
// the list's order, and leaves the older ones out until newer ones are
// restored or dismissed.
ombrel_proto::Reply::Restorable fit_restorable(std::uint64_t id, std::vector<ombrel_proto::RestorableInfo> rows);

// The records under their asynchronous mutex.
struct RestorableRecords {
  ombrel_config_common::async::AsyncMutex& mutex;
  std::vector<restore::PersistedSession>& entries;
};

// The restorable reply with `id`, as one Control frame. Fills in looked-up
// names; changes the records in no other way.
boost::asio::awaitable<Message> send_restorable(std::uint64_t id, RestorableRecords records,
                                                ombrel_claude_state::ClaudeHome home,
                                                ombrel_config_common::async::BlockingPool& pool);

// The handler of list_restorable: the reply pushed on the connection.
boost::asio::awaitable<void> list_restorable(Outbound& out, std::uint64_t id, RestorableRecords records,
                                             ombrel_claude_state::ClaudeHome home,
                                             ombrel_config_common::async::BlockingPool& pool);

}  // namespace ombrel_runner::ws::conn
