/*
 * Renders control events as compact JSON for the wire. `event_json` and `event_frame` each reserve
 * a buffer from `size_hint` and hand it to `write_event`, which opens the object, writes `ev` from
 * `event_name` and lets a visitor add the fields of the alternative held. A refusal's cause goes
 * through `write_rejection` as a nested object. Runner and pending rows are written by the codec
 * into the same writer.
 */
#include "hub/control/protocol.hpp"

#include <type_traits>

#include "proto/json_writer.hpp"

namespace ombrel_hub_engine::control {

namespace json = ombrel_proto::json;

namespace {

// ---- writing ----

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Approved: return "approved";
    case Outcome::Denied: return "denied";
    case Outcome::TimedOut: return "timed_out";
    case Outcome::Canceled: return "canceled";
  }
  // Reached only by a value outside the four enumerators, which is then written like a
  // cancellation.
  return "canceled";
}

// Writes a whole object, so the caller must have written its key just before. The visitor has no
// catch-all, so a cause added to the variant stops compilation until it gets a branch here.
void write_rejection(json::Writer& w, const ExposureRejection& reason) {
  w.begin_object();
  std::visit(overloaded{
                 [&](const rejection::Stale& r) { w.str("reason", "stale").u64("current", r.current); },
                 [&](const rejection::Corrupt&) { w.str("reason", "corrupt"); },
                 [&](const rejection::BindFailed& r) { w.str("reason", "bind_failed").str("msg", r.msg); },
                 [&](const rejection::NotLoopback&) { w.str("reason", "not_loopback"); },
                 [&](const rejection::ForeignHub&) { w.str("reason", "foreign_hub"); },
                 [&](const rejection::ViewOnly&) { w.str("reason", "view_only"); },
             },
             reason);
  w.end_object();
}

// Room for the text, so that writing it allocates once in the common case.
std::size_t size_hint(const ControlEvent& event) {
  // A snapshot of 2 runners and 1 pending row reserves 64 + 192 * 3 = 640 bytes; a workspace text
  // of 8000 bytes reserves 96 + 8000 + 1000 = 9096, the extra eighth leaving room for JSON
  // escapes. A low guess costs only a reallocation.
  constexpr std::size_t kRow = 192;
  if (const auto* s = std::get_if<Snapshot>(&event)) return 64 + kRow * (s->runners.size() + s->pending.size());
  if (const auto* w = std::get_if<Workspace>(&event)) return 96 + w->workspace.size() + w->workspace.size() / 8;
  return 256;
}

}  // namespace

std::string_view event_name(const ControlEvent& event) {
  // The names stand in the order of the variant's alternatives, since `index()` picks one: a
  // `RunnerOnline` has index 3 and gives `runner_online`. The assertion below checks the count
  // alone, so reordering the variant means reordering this table.
  static constexpr std::string_view kNames[] = {
      "snapshot",      "runner_added",     "runner_removed", "runner_online", "runner_offline",
      "pending_added", "pending_resolved", "workspace",      "hub_exposure",  "hub_exposure_rejected",
  };
  static_assert(std::size(kNames) == std::variant_size_v<ControlEvent>);
  return kNames[event.index()];
}

// Appends without clearing `out`, which `event_frame` relies on to keep the kind byte already in
// front.
void write_event(std::string& out, const ControlEvent& event) {
  json::Writer w(out);
  w.begin_object().str("ev", event_name(event));
  std::visit(overloaded{
                 [&](const Snapshot& e) {
                   w.key("runners").begin_array();
                   for (const auto& r : e.runners) codec::write_row(w, r);
                   w.end_array();
                   w.key("pending").begin_array();
                   for (const auto& p : e.pending) codec::write_row(w, p);
                   w.end_array();
                 },
                 [&](const RunnerAdded& e) {
                   w.key("runner");
                   codec::write_row(w, e.runner);
                 },
                 [&](const RunnerRemoved& e) { w.str("id", e.id); },
                 [&](const RunnerOnline& e) { w.str("id", e.id); },
                 [&](const RunnerOffline& e) { w.str("id", e.id); },
                 [&](const PendingAdded& e) {
                   w.key("pending");
                   codec::write_row(w, e.pending);
                 },
                 [&](const PendingResolved& e) { w.str("req_id", e.req_id).str("outcome", outcome_name(e.outcome)); },
                 [&](const Workspace& e) {
                   w.str("owner", e.owner).str("name", e.name).u64("version", e.version).str("workspace", e.workspace);
                 },
                 [&](const HubExposure& e) {
                   w.opt_str("hub_id", e.hub_id)
                       .u64("version", e.version)
                       .boolean("allow_remote_runners", e.allow_remote_runners)
                       .boolean("advertise", e.advertise)
                       .boolean("persisted", e.persisted)
                       .opt_str("hub_key", e.hub_key);
                 },
                 [&](const HubExposureRejected& e) {
                   w.key("reason");
                   write_rejection(w, e.reason);
                 },
             },
             event);
  w.end_object();
}

std::string event_json(const ControlEvent& event) {
  std::string out;
  out.reserve(size_hint(event));
  write_event(out, event);
  return out;
}

ombrel_proto::Frame event_frame(const ControlEvent& event) {
  std::string out;
  out.reserve(size_hint(event) + 1);
  out.push_back(static_cast<char>(ombrel_proto::FrameKind::ControlEvent));
  write_event(out, event);
  return ombrel_proto::Frame(out.begin(), out.end());
}

}  // namespace ombrel_hub_engine::control
