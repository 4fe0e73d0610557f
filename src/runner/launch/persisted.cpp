/*
 * Reads and writes the stored sessions and their launch records. Reading is driven by two field
 * tables, which the record shapes wrap and json::read_record follows; writing is spelled out by
 * hand in the two write functions. A member added to one side must therefore be added to the
 * other, at the same place. The members of PersistedSession that live in memory only are in
 * neither.
 */
#include "runner/launch/persisted.hpp"

#include "runner/json_helpers.hpp"

namespace ombrel_runner::restore {

namespace {

using json::field;
using json::Presence;

// Each member is Defaulted, so a launch object that lacks one is still read and keeps the struct's
// initial value there.
constexpr json::FieldDesc kLaunchFields[] = {
    field<&LaunchRecord::runner_version>("runner_version", Presence::Defaulted),
    field<&LaunchRecord::program>("program", Presence::Defaulted),
    field<&LaunchRecord::args>("args", Presence::Defaulted),
    field<&LaunchRecord::env_fingerprint>("env_fingerprint", Presence::Defaulted),
    field<&LaunchRecord::lock_step>("lock_step", Presence::Defaulted),
};

// The order is part of the format: a session stored as an array is matched to these rows by
// position. Rows without a Presence are the required ones.
constexpr json::FieldDesc kSessionFields[] = {
    field<&PersistedSession::session_id>("session_id"),
    field<&PersistedSession::session_type>("session_type"),
    field<&PersistedSession::agent>("agent", Presence::OptionalTail),
    field<&PersistedSession::cwd>("cwd"),
    field<&PersistedSession::prior>("prior"),
    field<&PersistedSession::name>("name", Presence::Defaulted),
    field<&PersistedSession::params>("params", Presence::Defaulted),
    field<&PersistedSession::user_name>("user_name", Presence::Defaulted),
    field<&PersistedSession::compact_at>("compact_at", Presence::OptionalTail),
    field<&PersistedSession::mail>("mail", Presence::OptionalTail),
    field<&PersistedSession::last_ts>("last_ts", Presence::Defaulted),
    field<&PersistedSession::alert_since>("alert_since", Presence::Defaulted),
    field<&PersistedSession::alert_quiet>("alert_quiet", Presence::Defaulted),
    field<&PersistedSession::launch>("launch", Presence::Defaulted),
};

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

}  // namespace

const json::RecordShape kLaunchRecord{"struct", "LaunchRecord", kLaunchFields};
const json::RecordShape kPersistedSession{"struct", "PersistedSession", kSessionFields};

json::Status read_value(json::Source& src, LaunchRecord& out) { return json::read_record(src, kLaunchRecord, out); }

json::Status read_value(json::Source& src, PersistedSession& out) {
  return json::read_record(src, kPersistedSession, out);
}

json::Status read_sessions(json::Source& src, std::vector<PersistedSession>& out) {
  return json::read_value(src, out);
}

void write(json::Writer& w, const LaunchRecord& l) {
  w.begin_object().str("runner_version", l.runner_version).str("program", l.program).key("args");
  write_texts(w, l.args);
  w.str("env_fingerprint", l.env_fingerprint).boolean("lock_step", l.lock_step).end_object();
}

void write(json::Writer& w, const PersistedSession& s) {
  w.begin_object()
      .uuid("session_id", s.session_id)
      .str("session_type", s.session_type)
      .opt_str("agent", s.agent)
      .str("cwd", s.cwd)
      .str("prior", s.prior)
      .str("name", s.name)
      .key("params")
      .begin_array();
  // Each pair becomes its own two-element array, so order and repeated names survive: a pair (a,
  // 1) gives [["a","1"]].
  for (const auto& [name, value] : s.params) w.begin_array().string(name).string(value).end_array();
  w.end_array().str("user_name", s.user_name);
  // The test is for presence, not for the value, so a compact_at of 0 is still written.
  if (s.compact_at) w.u64("compact_at", *s.compact_at);
  w.opt_bool("mail", s.mail)
      .i64("last_ts", s.last_ts)
      .i64("alert_since", s.alert_since)
      .boolean("alert_quiet", s.alert_quiet)
      .key("launch");
  // Fills the value of the "launch" key opened just above, so nothing may be written between the
  // two.
  write(w, s.launch);
  w.end_object();
}

}  // namespace ombrel_runner::restore
