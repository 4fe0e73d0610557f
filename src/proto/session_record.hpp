// The session records of the "sessions", "restorable" and "recent" replies:
// a live session, a saved session that can be restored, and an agent's recent
// conversation. Plain values: the runner fills them, the writers below give
// their compact JSON, members in declared order.
//
// Presence, field by field, is written beside each member: "always" members
// are written for every value (an empty text as ""), optional members are left
// out when absent (never null), and flags marked "only when true" are left out
// when false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json_writer.hpp"
#include "proto/pieces.hpp"
#include "proto/views.hpp"

namespace ombrel_proto {

// A restart the runner has announced.
struct RestartPlan {
  std::uint64_t in_ms = 0;
  std::string why;
  friend bool operator==(const RestartPlan&, const RestartPlan&) = default;
};

// The last restart the runner made by itself.
struct RunnerRestart {
  std::int64_t at_ms = 0;
  std::string why;
  friend bool operator==(const RunnerRestart&, const RunnerRestart&) = default;
};

// One live session.
struct SessionInfo {
  SessionId session_id;
  std::string cwd;
  std::string title;
  std::string session_name;
  SessionActivity state = SessionActivity::Unknown;
  std::uint64_t base_seq = 0;
  std::uint64_t next_seq = 0;
  bool owned = false;
  std::string session_type;
  std::string last_prompt;
  std::string agent_uuid;
  std::string target;
  bool restart_recommended = false;                // only when true
  bool plugins_outdated = false;                   // only when true
  std::optional<RestartPlan> restart_planned;      // left out when none
  std::optional<RunnerRestart> restarted_by_runner;  // left out when none
  bool restarting = false;                         // only when true
  bool starting = false;                           // only when true
  bool compacting = false;                         // only when true
  std::string peer_ref;                            // left out when empty
  std::string peer_name;                           // left out when empty
  std::optional<bool> mail;                        // left out when none; false is written
  std::optional<std::uint8_t> compact_at;          // left out when none; 0 is written
  bool mail_off = false;                           // only when true
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// One saved session that can be restored.
struct RestorableInfo {
  SessionId session_id;
  std::string session_type;
  std::string cwd;
  std::string name;
  std::int64_t last_ts = 0;
  std::optional<std::string> refused;         // left out when none
  std::optional<std::string> refused_detail;  // left out when none
  bool resume_anyway = false;                 // only when true
  bool modes = false;                         // only when true
  friend bool operator==(const RestorableInfo&, const RestorableInfo&) = default;
};

// A process outside the runner that runs a conversation.
struct ExternalProcess {
  std::uint32_t pid = 0;
  std::string name;
  std::string kind;
  std::int64_t started_at = 0;
  std::string version;
  friend bool operator==(const ExternalProcess&, const ExternalProcess&) = default;
};

// One recent agent conversation. `session_id` is the agent's own id text.
struct RecentSession {
  std::string session_id;
  std::string project;
  std::string title;
  std::string last_prompt;
  std::int64_t last_ts = 0;
  std::int64_t first_ts = 0;
  std::uint32_t count = 0;
  std::string machine;
  bool owned = false;
  std::optional<SessionId> live_session_id;  // left out when none
  std::optional<ExternalProcess> external;   // left out when none
  std::optional<SessionActivity> state;      // left out when none
  bool dir_exists = false;
  bool under_root = false;
  bool transcript_exists = false;
  std::string session_type;
  friend bool operator==(const RecentSession&, const RecentSession&) = default;
};

void write_value(json::Writer& w, const RestartPlan& v);
void write_value(json::Writer& w, const RunnerRestart& v);
void write_value(json::Writer& w, const SessionInfo& v);
void write_value(json::Writer& w, const RestorableInfo& v);
void write_value(json::Writer& w, const ExternalProcess& v);
void write_value(json::Writer& w, const RecentSession& v);

}  // namespace ombrel_proto
