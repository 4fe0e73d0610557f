// Writing replies and events against nlohmann::ordered_json.
//
// Five texts, each written from the same C++ values two ways: by the typed
// writers (write_event / write_reply into a fresh string, as a frame is), and
// by building an nlohmann::ordered_json tree with the same members in the same
// order and dumping it. Goal: ours ≤ 0.5× nlohmann's time for each.
//
//   context   a context event with every optional member
//   status    a status event of a starting session with an actor
//   sessions  a sessions reply of 50 rows
//   bus       a bus reply: 100 mailboxes, 20 asks, 200 history entries
//   attached  an attached reply with a 47,601-byte snapshot in base64
//
// While these run, the heap is neither trimmed after each free nor are large
// texts given their own mappings: otherwise a text of 64 KiB or more gives its
// memory back to the kernel at every iteration, and the page-table work (on
// both sides) drowns the writing.
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "proto/event.hpp"
#include "proto/reply.hpp"

using namespace ombrel_proto;
using OJ = nlohmann::ordered_json;

namespace {

// Shared by the context and the status event. Namespace-scope constants of one file are
// initialised from top to bottom, so this must stay above kContext and kStatus, whose builders
// read it.
const Uuid kSid = Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff").value();

// ---- the values ----

Event::Context context_event() {
  // The values are matched to members by position. A member moved or inserted in Event::Context
  // would shift them without a compile error wherever the types still fit, and same() would not
  // notice, because both writers read the same object.
  return Event::Context{kSid, 123456, 200000, 1700000000123, "claude-opus-4", "model", 160000,
                        1700000000000, 300, 1700000001000, 80, "session", 2, 1, 0};
}

// Gives the event an actor and a true starting flag, so that both conditional members of the text
// are written.
Event::Status status_event() { return Event::Status{kSid, SessionActivity::Working, "web", true}; }

// Builds 50 rows whose optional members come and go with the index, so the writers take both sides
// of many presence tests. The ids are random, so two calls give different rows: build them once
// and hand the same rows to both writers.
std::vector<SessionInfo> session_rows() {
  std::vector<SessionInfo> rows;
  for (int i = 0; i < 50; ++i) {
    SessionInfo s;
    s.session_id = Uuid::v4();
    s.cwd = fmt::format("/home/ann/src/project-{}", i);
    // The dash and the guillemets are multi-byte UTF-8, which dump() by default passes through as
    // it is. The quotes and the newline in last_prompt below do need escaping, so both paths are
    // measured.
    s.title = fmt::format("Refactor the parser, step {} — «tests»", i);
    s.session_name = fmt::format("work {}", i);
    // Casts 0 to 5 straight to the enum, so wire_name must have a name for each of these six
    // values.
    s.state = static_cast<SessionActivity>(i % 6);
    // Consecutive rows get adjoining ranges that do not overlap: row 3 runs from 3000 to 3999, row
    // 4 starts at 4000.
    s.base_seq = 1000u * i;
    s.next_seq = 1000u * i + 999;
    s.owned = i % 2 == 0;
    s.session_type = i % 3 ? "claude" : "codex";
    s.last_prompt = "please run the tests and fix \"what fails\"\nthen commit";
    s.agent_uuid = Uuid::v4().to_string();
    s.target = "local";
    s.plugins_outdated = i % 7 == 0;
    if (i % 10 == 0) s.restart_planned = RestartPlan{90000, "newer plugins are waiting"};
    s.peer_ref = fmt::format("mb-{:06}", i);
    s.peer_name = fmt::format("agent-{}", i);
    // This sets the optional to false, which is not the same as leaving it unset: row 0 writes
    // "mail":false, while a row with no value writes no member.
    if (i % 4 == 0) s.mail = false;
    if (i % 5 == 0) s.compact_at = 80;
    rows.push_back(std::move(s));
  }
  return rows;
}

// Builds the largest tree of the five: 100 mailboxes, 20 asks, one provider and 200 messages. As
// in session_rows, random ids mean that the result has to be built once and shared.
Reply::Bus bus_reply() {
  Reply::Bus r;
  r.id = 77;
  r.state.queue_max = 50;
  for (int i = 0; i < 100; ++i) {
    BusMailbox m;
    m.id = fmt::format("mb-{:06}", i);
    m.name = fmt::format("agent-{}", i);
    m.kind = i % 2 ? "claude" : "codex";
    // The two tests on i % 3 exclude each other: mailboxes 1 and 2 get a session id, mailbox 0
    // gets the offline and expiry times instead. That makes 66 of the first sort and 34 of the
    // second.
    if (i % 3) m.session_id = Uuid::v4();
    if (i % 3 == 0) {
      m.offline_since_ms = 1700000000000u + i;
      // One day in milliseconds. The product, 86,400,000, fits in 32 bits, and the sum is 64-bit
      // because the first literal is too large for a 32-bit type.
      m.expires_at_ms = 1700000000000u + i + 24 * 3600000u;
    }
    m.queued = static_cast<std::uint32_t>(i % 5);
    if (i % 10 == 0) m.urgent = BusUrgent{"mb-000001", "agent-1", 1700000000500u};
    r.state.mailboxes.push_back(std::move(m));
  }
  for (int i = 0; i < 20; ++i) {
    BusAsk a;
    a.ask_id = fmt::format("ask-{}", i);
    a.from = fmt::format("mb-{:06}", i);
    a.from_name = fmt::format("agent-{}", i);
    a.at_ms = 1700000000000u + i;
    a.expires_at_ms = 1700000600000u + i;
    // The asks rotate through the three alternatives: seven Spawn, seven EndSession and six
    // Message. Among the messages the last flag is true for i = 2, 8 and 14, and false for 5, 11
    // and 17.
    if (i % 3 == 0) {
      a.what = BusAsk::Spawn{"claude", "/home/ann/src", "a reviewer for the parser"};
    } else if (i % 3 == 1) {
      a.what = BusAsk::EndSession{Uuid::v4(), "done"};
    } else {
      a.what = BusAsk::Message{"host", "you", "may I push to main?", false, i % 2 == 0};
    }
    r.state.asks.push_back(std::move(a));
  }
  // One entry is enough to make the list non-empty, which is the condition for "providers" to be
  // written at all.
  r.state.providers.push_back(BusProvider{"pv-ci", "ci", "build results", 60, true, {}});
  for (int i = 0; i < 200; ++i) {
    BusMessage m;
    m.msg_id = Uuid::v4().to_string();
    m.at_ms = 1700000000000u + i;
    // Odd messages go from the host to a mailbox, even ones from a mailbox to the host. i % 100
    // keeps the number within the mailboxes made above: message 101 goes to mb-000001, message 102
    // comes from mb-000002.
    m.from = i % 2 ? "host" : fmt::format("mb-{:06}", i % 100);
    m.from_name = i % 2 ? "you" : fmt::format("agent-{}", i % 100);
    m.to = i % 2 ? fmt::format("mb-{:06}", i % 100) : "host";
    m.to_name = i % 2 ? fmt::format("agent-{}", i % 100) : "you";
    m.text = fmt::format("message {}: the build is green again, see the log at /tmp/build-{}.txt", i, i);
    if (i % 4 == 0) m.re = "m-prev";
    // The status follows the same i % 4 as the member re, so only Delivered messages carry a re.
    // Queued and Failed fall on odd i, the messages sent by the host.
    switch (i % 4) {
      case 0: m.status = BusMessageStatus::Delivered{}; break;
      case 1: m.status = BusMessageStatus::Queued{1700000900000u}; break;
      case 2: m.status = BusMessageStatus::Taken{}; break;
      default: m.status = BusMessageStatus::Failed{"no such mailbox"}; break;
    }
    r.history.push_back(std::move(m));
  }
  return r;
}

Reply::Attached attached_reply() {
  std::string snapshot;
  while (snapshot.size() < 47601) {
    // The arguments use the size before the append, so each line differs in its row, colour and
    // number.
    snapshot += fmt::format("\x1b[{};1H\x1b[38;5;{}mline {} of the screen, some text\x1b[0m",
                            snapshot.size() % 50, snapshot.size() % 256, snapshot.size());
  }
  // The loop stops at or beyond the target, so the tail is cut to the exact length, perhaps inside
  // an escape sequence. That does not matter to base64, which encodes bytes: 47,601 is 3 × 15,867,
  // giving 63,468 characters with no padding.
  snapshot.resize(47601);
  Reply::Attached a;
  a.id = 9;
  a.view_id = Uuid::v4();
  a.base_seq = 100;
  a.next_seq = 4000;
  a.effective_size = Size{200, 50};
  // The first row repeats the reply's own view_id, so it must come after view_id is set above.
  a.present.push_back(ViewInfo{a.view_id, "web", ViewKind::Browser, ViewAccess::Rw, Size{200, 50}, true});
  a.present.push_back(ViewInfo{Uuid::v4(), "cli", ViewKind::Cli, ViewAccess::Ro, Size{80, 24}, false});
  a.cursor_visible = true;
  a.snapshot_b64 = ombrel_config_common::base64_encode(snapshot);
  return a;
}

// ---- the same values as ordered_json, under the same presence rules ----

OJ oj(const Size& s) { return OJ{{"cols", s.cols}, {"rows", s.rows}}; }

OJ oj(const ViewInfo& v) {
  // ordered_json keeps members in the order they are first assigned. In all these oj functions the
  // order of the statements is therefore the order of the bytes, and moving a line makes same()
  // fail.
  OJ o;
  o["view_id"] = v.view_id.to_string();
  o["label"] = v.label;
  o["kind"] = wire_name(v.kind);
  o["access"] = wire_name(v.access);
  o["size"] = oj(v.size);
  o["is_size_owner"] = v.is_size_owner;
  return o;
}

OJ oj(const Event::Context& e) {
  OJ o;
  o["ev"] = "context";
  o["session_id"] = e.session_id.to_string();
  o["used_tokens"] = e.used_tokens;
  o["window_tokens"] = e.window_tokens;
  o["at"] = e.at;
  o["model"] = e.model;
  o["window_source"] = e.window_source;
  o["compact_tokens"] = e.compact_tokens;
  o["cache_at_ms"] = e.cache_at_ms;
  o["cache_ttl_s"] = e.cache_ttl_s;
  o["now_ms"] = e.now_ms;
  if (e.compact_at_percent) o["compact_at_percent"] = *e.compact_at_percent;
  if (!e.compact_at_source.empty()) o["compact_at_source"] = e.compact_at_source;
  if (e.bg_tasks) o["bg_tasks"] = *e.bg_tasks;
  if (e.agents) o["agents"] = *e.agents;
  // The test asks whether there is a value, not whether it is non-zero, so a count of 0 is still
  // written.
  if (e.forks) o["forks"] = *e.forks;
  return o;
}

OJ oj(const Event::Status& e) {
  OJ o;
  o["ev"] = "status";
  o["session_id"] = e.session_id.to_string();
  o["state"] = wire_name(e.state);
  if (e.actor) o["actor"] = *e.actor;
  // A plain flag is written only when true; false is shown by leaving the member out.
  if (e.starting) o["starting"] = true;
  return o;
}

OJ oj(const SessionInfo& s) {
  OJ o;
  o["session_id"] = s.session_id.to_string();
  o["cwd"] = s.cwd;
  o["title"] = s.title;
  o["session_name"] = s.session_name;
  o["state"] = wire_name(s.state);
  o["base_seq"] = s.base_seq;
  o["next_seq"] = s.next_seq;
  o["owned"] = s.owned;
  o["session_type"] = s.session_type;
  o["last_prompt"] = s.last_prompt;
  o["agent_uuid"] = s.agent_uuid;
  o["target"] = s.target;
  if (s.restart_recommended) o["restart_recommended"] = true;
  if (s.plugins_outdated) o["plugins_outdated"] = true;
  // nlohmann turns a braced list into an object when each element is a pair that starts with a
  // string, as here; otherwise it would become an array.
  if (s.restart_planned) o["restart_planned"] = OJ{{"in_ms", s.restart_planned->in_ms}, {"why", s.restart_planned->why}};
  if (s.restarted_by_runner) {
    o["restarted_by_runner"] = OJ{{"at_ms", s.restarted_by_runner->at_ms}, {"why", s.restarted_by_runner->why}};
  }
  if (s.restarting) o["restarting"] = true;
  if (s.starting) o["starting"] = true;
  if (s.compacting) o["compacting"] = true;
  if (!s.peer_ref.empty()) o["peer_ref"] = s.peer_ref;
  if (!s.peer_name.empty()) o["peer_name"] = s.peer_name;
  if (s.mail) o["mail"] = *s.mail;
  if (s.compact_at) o["compact_at"] = *s.compact_at;
  if (s.mail_off) o["mail_off"] = true;
  return o;
}

OJ oj(const BusMailbox& m) {
  OJ o;
  o["id"] = m.id;
  o["name"] = m.name;
  o["kind"] = m.kind;
  if (m.session_id) o["session_id"] = m.session_id->to_string();
  o["online"] = m.online();
  if (m.offline_since_ms) o["offline_since_ms"] = *m.offline_since_ms;
  if (m.expires_at_ms) o["expires_at_ms"] = *m.expires_at_ms;
  o["permanent"] = m.permanent;
  o["queued"] = m.queued;
  if (m.urgent) o["urgent"] = OJ{{"from", m.urgent->from}, {"from_name", m.urgent->from_name}, {"at_ms", m.urgent->at_ms}};
  if (m.cannot_send) o["cannot_send"] = *m.cannot_send;
  return o;
}

OJ oj(const BusAsk& a) {
  OJ o;
  o["ask_id"] = a.ask_id;
  o["from"] = a.from;
  o["from_name"] = a.from_name;
  o["at_ms"] = a.at_ms;
  o["expires_at_ms"] = a.expires_at_ms;
  // The name is looked up by the variant's index, so the table must list its names in the same
  // order as the alternatives of what.
  o["kind"] = kBusAskKindNames[a.what.index()];
  if (const auto* s = std::get_if<BusAsk::Spawn>(&a.what)) {
    o["session_type"] = s->session_type;
    o["cwd"] = s->cwd;
    if (!s->why.empty()) o["why"] = s->why;
  } else if (const auto* e = std::get_if<BusAsk::EndSession>(&a.what)) {
    o["session_id"] = e->session_id.to_string();
    if (!e->why.empty()) o["why"] = e->why;
  } else if (const auto* m = std::get_if<BusAsk::Message>(&a.what)) {
    o["to"] = m->to;
    o["to_name"] = m->to_name;
    o["text"] = m->text;
    if (m->from_provider) o["from_provider"] = true;
    if (m->no_always_allow) o["no_always_allow"] = true;
  }
  return o;
}

OJ oj(const BusProvider& p) {
  OJ o;
  o["id"] = p.id;
  o["name"] = p.name;
  if (!p.description.empty()) o["description"] = p.description;
  o["max_per_hour"] = p.max_per_hour;
  if (p.connected) o["connected"] = *p.connected;
  if (p.replaced_at_ms) o["replaced_at_ms"] = *p.replaced_at_ms;
  return o;
}

OJ oj(const BusMessage& m) {
  OJ o;
  o["msg_id"] = m.msg_id;
  o["at_ms"] = m.at_ms;
  o["from"] = m.from;
  o["from_name"] = m.from_name;
  o["to"] = m.to;
  o["to_name"] = m.to_name;
  o["text"] = m.text;
  if (m.re) o["re"] = *m.re;
  OJ st;
  st["kind"] = m.status.name();
  // Only two statuses add to the kind: Queued its expiry, if it has one, and Failed its reason,
  // even when that is empty.
  if (const auto* q = std::get_if<BusMessageStatus::Queued>(&m.status.value)) {
    if (q->expires_at_ms) st["expires_at_ms"] = *q->expires_at_ms;
  } else if (const auto* f = std::get_if<BusMessageStatus::Failed>(&m.status.value)) {
    st["reason"] = f->reason;
  }
  o["status"] = std::move(st);
  return o;
}

// The call to oj inside is resolved among the overloads declared above this template.
// Argument-dependent lookup searches the row type's namespace, not this unnamed one, so an
// overload for a new row type has to be placed before this point.
template <class T>
OJ oj_list(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list dump as []; a default-constructed value
  // would dump as null.
  OJ a = OJ::array();
  for (const auto& i : items) a.push_back(oj(i));
  return a;
}

OJ oj(const Reply::Bus& r) {
  // The inner object is built first but attached after op and id, which keeps it third in the
  // text.
  OJ state;
  state["mailboxes"] = oj_list(r.state.mailboxes);
  state["asks"] = oj_list(r.state.asks);
  state["queue_max"] = r.state.queue_max;
  if (!r.state.providers.empty()) state["providers"] = oj_list(r.state.providers);
  OJ o;
  o["op"] = "bus";
  o["id"] = r.id;
  o["state"] = std::move(state);
  o["history"] = oj_list(r.history);
  return o;
}

OJ oj_sessions(std::uint64_t id, const std::vector<SessionInfo>& rows) {
  OJ o;
  o["op"] = "sessions";
  o["id"] = id;
  o["sessions"] = oj_list(rows);
  return o;
}

OJ oj(const Reply::Attached& a) {
  OJ o;
  o["op"] = "attached";
  o["id"] = a.id;
  o["view_id"] = a.view_id.to_string();
  o["base_seq"] = a.base_seq;
  o["next_seq"] = a.next_seq;
  o["effective_size"] = oj(a.effective_size);
  o["present"] = oj_list(a.present);
  o["cursor_visible"] = a.cursor_visible;
  if (!a.snapshot_b64.empty()) o["snapshot_b64"] = a.snapshot_b64;
  return o;
}

// ---- the benchmarks: ours, then nlohmann's, per text ----

const Event kContext = context_event();
const Event kStatus = status_event();
// Built once, before main, and then only read. The random ids are thus fixed for the process, and
// building the values stays out of the timings.
const Reply kSessions = Reply::Sessions{5, session_rows()};
const Reply kBus = bus_reply();
const Reply kAttached = attached_reply();

// Keeps freed memory in the heap while it lives; glibc's defaults after.
struct NoTrim {
  NoTrim() {
    // mallopt acts on the whole process. Setting these thresholds also turns off glibc's own
    // adjustment of them, so they hold until the next call. With 32 MiB and 256 MiB, the texts
    // here stay far below both limits.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  }
  ~NoTrim() {
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
  }
};

// Times fn together with the release of its string, which dies at the end of each iteration. For
// the nlohmann side fn also builds and frees the whole tree. The byte rate uses the last text's
// size, which is right only while fn returns the same length each time.
template <class Fn>
void run(benchmark::State& state, Fn&& fn) {
  NoTrim no_trim;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = fn();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// Both ways must give the same bytes, or the comparison means nothing.
template <class Ours, class Theirs>
bool same(Ours&& ours, Theirs&& theirs) {
  // Compares whole texts, so member order, escaping and number format all count. It runs each
  // writer once, before the timed loop.
  return ours() == theirs();
}

void BM_WriteContextEvent(benchmark::State& s) { run(s, [] { return event_text(kContext); }); }
void BM_OrderedJsonContextEvent(benchmark::State& s) {
  const auto& e = std::get<Event::Context>(kContext.value);
  // After SkipWithError the loop in run does no iterations, so a mismatch is reported as an error
  // and not as a time.
  if (!same([] { return event_text(kContext); }, [&] { return oj(e).dump(); })) s.SkipWithError("texts differ");
  run(s, [&] { return oj(e).dump(); });
}
BENCHMARK(BM_WriteContextEvent);
BENCHMARK(BM_OrderedJsonContextEvent);

void BM_WriteStatusEvent(benchmark::State& s) { run(s, [] { return event_text(kStatus); }); }
void BM_OrderedJsonStatusEvent(benchmark::State& s) {
  const auto& e = std::get<Event::Status>(kStatus.value);
  if (!same([] { return event_text(kStatus); }, [&] { return oj(e).dump(); })) s.SkipWithError("texts differ");
  run(s, [&] { return oj(e).dump(); });
}
BENCHMARK(BM_WriteStatusEvent);
BENCHMARK(BM_OrderedJsonStatusEvent);

void BM_WriteSessions50(benchmark::State& s) { run(s, [] { return reply_text(kSessions); }); }
void BM_OrderedJsonSessions50(benchmark::State& s) {
  // std::get throws if the reply holds another alternative, so this type must match the one
  // kSessions was built from.
  const auto& r = std::get<Reply::Sessions>(kSessions.value);
  if (!same([] { return reply_text(kSessions); }, [&] { return oj_sessions(r.id, r.sessions).dump(); })) {
    s.SkipWithError("texts differ");
  }
  run(s, [&] { return oj_sessions(r.id, r.sessions).dump(); });
}
BENCHMARK(BM_WriteSessions50);
BENCHMARK(BM_OrderedJsonSessions50);

void BM_WriteBusReply(benchmark::State& s) { run(s, [] { return reply_text(kBus); }); }
void BM_OrderedJsonBusReply(benchmark::State& s) {
  const auto& r = std::get<Reply::Bus>(kBus.value);
  if (!same([] { return reply_text(kBus); }, [&] { return oj(r).dump(); })) s.SkipWithError("texts differ");
  run(s, [&] { return oj(r).dump(); });
}
BENCHMARK(BM_WriteBusReply);
BENCHMARK(BM_OrderedJsonBusReply);

void BM_WriteAttached47601(benchmark::State& s) { run(s, [] { return reply_text(kAttached); }); }
void BM_OrderedJsonAttached47601(benchmark::State& s) {
  const auto& a = std::get<Reply::Attached>(kAttached.value);
  if (!same([] { return reply_text(kAttached); }, [&] { return oj(a).dump(); })) s.SkipWithError("texts differ");
  // Each iteration copies the base64 text into the tree and then again into the dumped string, and
  // both copies are part of the measured time.
  run(s, [&] { return oj(a).dump(); });
}
BENCHMARK(BM_WriteAttached47601);
BENCHMARK(BM_OrderedJsonAttached47601);

}  // namespace
