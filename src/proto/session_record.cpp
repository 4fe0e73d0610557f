/*
 * Turns session records into JSON objects through one `json::Writer` that the caller owns and the
 * overloads append to. Each overload opens and closes its own object, so a nested record is
 * written as a key followed by a call to its overload. The order of the calls is the order of the
 * members in the output.
 */
#include "proto/session_record.hpp"

namespace ombrel_proto {

namespace {

// Key and value are written together or not at all; plain `str` would write the empty text as "".
void write_text_unless_empty(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.str(key, v);
}

}  // namespace

void write_value(json::Writer& w, const RestartPlan& v) {
  w.begin_object().u64("in_ms", v.in_ms).str("why", v.why).end_object();
}

// `at_ms` is signed and goes through `i64`, unlike the unsigned `in_ms` above.
void write_value(json::Writer& w, const RunnerRestart& v) {
  w.begin_object().i64("at_ms", v.at_ms).str("why", v.why).end_object();
}

void write_value(json::Writer& w, const SessionInfo& v) {
  w.begin_object()
      .uuid("session_id", v.session_id)
      .str("cwd", v.cwd)
      .str("title", v.title)
      .str("session_name", v.session_name)
      .str("state", wire_name(v.state))
      .u64("base_seq", v.base_seq)
      .u64("next_seq", v.next_seq)
      .boolean("owned", v.owned)
      .str("session_type", v.session_type)
      .str("last_prompt", v.last_prompt)
      .str("agent_uuid", v.agent_uuid)
      .str("target", v.target)
      .flag("restart_recommended", v.restart_recommended)
      .flag("plugins_outdated", v.plugins_outdated);
  // The key is written only once the plan is known to exist, since a key without a value would
  // break the JSON.
  if (v.restart_planned) {
    w.key("restart_planned");
    write_value(w, *v.restart_planned);
  }
  if (v.restarted_by_runner) {
    w.key("restarted_by_runner");
    write_value(w, *v.restarted_by_runner);
  }
  w.flag("restarting", v.restarting).flag("starting", v.starting).flag("compacting", v.compacting);
  write_text_unless_empty(w, "peer_ref", v.peer_ref);
  write_text_unless_empty(w, "peer_name", v.peer_name);
  // `mail` has three states, and `flag` would lose the difference between none and false.
  w.opt_bool("mail", v.mail);
  // This tests for presence, not for the number, so a stored 0 gives "compact_at":0.
  if (v.compact_at) w.u64("compact_at", *v.compact_at);
  w.flag("mail_off", v.mail_off).end_object();
}

// `refused` and `refused_detail` are tested separately, so either can appear without the other.
void write_value(json::Writer& w, const RestorableInfo& v) {
  w.begin_object()
      .uuid("session_id", v.session_id)
      .str("session_type", v.session_type)
      .str("cwd", v.cwd)
      .str("name", v.name)
      .i64("last_ts", v.last_ts)
      .opt_str("refused", v.refused)
      .opt_str("refused_detail", v.refused_detail)
      .flag("resume_anyway", v.resume_anyway)
      .flag("modes", v.modes)
      .end_object();
}

void write_value(json::Writer& w, const ExternalProcess& v) {
  w.begin_object()
      .u64("pid", v.pid)
      .str("name", v.name)
      .str("kind", v.kind)
      .i64("started_at", v.started_at)
      .str("version", v.version)
      .end_object();
}

void write_value(json::Writer& w, const RecentSession& v) {
  w.begin_object()
      .str("session_id", v.session_id)
      .str("project", v.project)
      .str("title", v.title)
      .str("last_prompt", v.last_prompt)
      .i64("last_ts", v.last_ts)
      .i64("first_ts", v.first_ts)
      .u64("count", v.count)
      .str("machine", v.machine)
      .boolean("owned", v.owned)
      .opt_uuid("live_session_id", v.live_session_id);
  if (v.external) {
    w.key("external");
    write_value(w, *v.external);
  }
  // No state leaves the member out, which a reader can tell from `SessionActivity::Unknown`,
  // written as "unknown".
  if (v.state) w.str("state", wire_name(*v.state));
  w.boolean("dir_exists", v.dir_exists)
      .boolean("under_root", v.under_root)
      .boolean("transcript_exists", v.transcript_exists)
      .str("session_type", v.session_type)
      .end_object();
}

}  // namespace ombrel_proto
