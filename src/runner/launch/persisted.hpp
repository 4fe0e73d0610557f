// The record of one open session kept for restoring (PersistedSession) and
// how its program was started (LaunchRecord), as open-sessions.json holds
// them.
//
// Written pretty (two spaces per level), members in declared order, each
// always except agent, compact_at and mail, which are left out when the
// session has none; session_id as 36 lower-case characters; params as
// [name, value] pairs; launch with all five of its members.
// Read straight from the text: objects in any key order (unknown keys
// skipped, a known key twice refused), or arrays of the members in declared
// order. Only session_id, session_type, cwd and prior are required; null
// counts as absent for agent, compact_at and mail. session_id takes any of
// the four UUID text forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/json_fields.hpp"
#include "proto/json_writer.hpp"
#include "proto/pieces.hpp"

namespace ombrel_runner::restore {

namespace json = ombrel_proto::json;
using ombrel_proto::SessionId;

// How a session's program was started. Information only: a restore resolves
// its program through the session catalog and the launch checks again and
// never runs what a stored record names.
struct LaunchRecord {
  std::string runner_version;
  std::string program;
  std::vector<std::string> args;
  std::string env_fingerprint;  // 16 hex digits over the environment the runner set
  bool lock_step = false;
  friend bool operator==(const LaunchRecord&, const LaunchRecord&) = default;
};

struct PersistedSession {
  SessionId session_id;
  std::string session_type;
  std::optional<std::string> agent;
  std::string cwd;
  std::string prior;  // the conversation a restore resumes
  std::string name;   // the title as last shown
  std::vector<std::pair<std::string, std::string>> params;
  std::string user_name;
  std::optional<std::uint8_t> compact_at;
  std::optional<bool> mail;
  std::int64_t last_ts = 0;
  std::int64_t alert_since = 0;
  bool alert_quiet = false;
  LaunchRecord launch;

  // Kept in memory only: never written, empty after reading.
  std::optional<std::string> refused;
  std::optional<std::string> refused_detail;
  std::optional<std::string> title;
  bool resume_anyway = false;
  bool claimed = false;

  friend bool operator==(const PersistedSession&, const PersistedSession&) = default;
};

extern const json::RecordShape kLaunchRecord;      // "struct LaunchRecord", no count text
extern const json::RecordShape kPersistedSession;  // "struct PersistedSession", 14 fields

json::Status read_value(json::Source& src, LaunchRecord& out);
json::Status read_value(json::Source& src, PersistedSession& out);
json::Status read_sessions(json::Source& src, std::vector<PersistedSession>& out);

void write(json::Writer& w, const LaunchRecord& launch);
void write(json::Writer& w, const PersistedSession& session);

}  // namespace ombrel_runner::restore
