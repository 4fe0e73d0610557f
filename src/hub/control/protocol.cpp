#include "hub/control/protocol.hpp"

#include <type_traits>

#include "proto/json_content.hpp"
#include "proto/json_fields.hpp"
#include "proto/json_reader.hpp"
#include "proto/json_writer.hpp"

namespace ombrel_hub_engine::control {

namespace json = ombrel_proto::json;

// Found by argument-dependent lookup from the kit's list reader, so it lives
// in this namespace rather than an unnamed one.
json::Status read_value(json::Source& src, Topic& out);

namespace {

using json::field;
using json::Presence;

// ---- reading ----

constexpr std::string_view kHelloNames[] = {"hello", "put_workspace", "set_hub_exposure"};
constexpr json::TaggedShape kHelloShape{"op", "ControlHello", kHelloNames, {}, /*by_position=*/false};

constexpr std::string_view kTopicNames[] = {"runners", "pending", "views"};
constexpr json::EnumShape kTopicShape{"Topic", kTopicNames};

constexpr json::FieldDesc kHelloFields[] = {
    field<&Hello::topics>("topics", Presence::Defaulted),
};
constexpr json::FieldDesc kPutWorkspaceFields[] = {
    field<&PutWorkspace::name>("name", Presence::Defaulted),
    field<&PutWorkspace::base_version>("base_version"),
    field<&PutWorkspace::workspace>("workspace"),
};
constexpr json::FieldDesc kSetHubExposureFields[] = {
    field<&SetHubExposure::hub_id>("hub_id"),
    field<&SetHubExposure::base_version>("base_version"),
    field<&SetHubExposure::allow_remote_runners>("allow_remote_runners"),
    field<&SetHubExposure::advertise>("advertise"),
};
const json::RecordShape kHelloRecord{"struct variant", "ControlHello::Hello", kHelloFields};
const json::RecordShape kPutWorkspaceRecord{"struct variant", "ControlHello::PutWorkspace", kPutWorkspaceFields};
const json::RecordShape kSetHubExposureRecord{"struct variant", "ControlHello::SetHubExposure",
                                              kSetHubExposureFields};

template <class V>
json::Result<ControlHello> read_variant(json::Source& rest, const json::RecordShape& shape) {
  // Built in place: moving a variant of optionals into the result trips a
  // false "may be used uninitialized" in g++ 12.
  json::Result<ControlHello> out(std::in_place, std::in_place_type<V>);
  if (auto s = json::read_record(rest, shape, std::get<V>(*out)); !s) return std::unexpected(s.error());
  return out;
}

// ---- writing ----

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

std::string_view runner_kind_name(RunnerKind kind) {
  return kind == RunnerKind::Configured ? "configured" : "dial_in";
}

std::string_view pending_kind_name(PendingKind kind) { return kind == PendingKind::Runner ? "runner" : "client"; }

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Approved: return "approved";
    case Outcome::Denied: return "denied";
    case Outcome::TimedOut: return "timed_out";
    case Outcome::Canceled: return "canceled";
  }
  return "canceled";
}

void write_runner(json::Writer& w, const RunnerEntry& r) {
  w.begin_object()
      .str("id", r.id)
      .str("label", r.label)
      .str("provider_id", r.provider_id)
      .str("addr", r.addr)
      .boolean("online", r.online)
      .str("kind", runner_kind_name(r.kind))
      .str("version", r.version)
      .end_object();
}

void write_pending(json::Writer& w, const PendingEntry& p) {
  w.begin_object()
      .str("req_id", p.req_id)
      .str("id", p.id)
      .str("peer", p.peer)
      .str("hostname", p.hostname)
      .str("platform", p.platform)
      .str("code", p.code)
      .str("kind", pending_kind_name(p.kind));
  if (p.locked_after) w.u64("locked_after", *p.locked_after);
  w.end_object();
}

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
  constexpr std::size_t kRow = 192;
  if (const auto* s = std::get_if<Snapshot>(&event)) return 64 + kRow * (s->runners.size() + s->pending.size());
  if (const auto* w = std::get_if<Workspace>(&event)) return 96 + w->workspace.size() + w->workspace.size() / 8;
  return 256;
}

}  // namespace

json::Status read_value(json::Source& src, Topic& out) {
  auto index = json::read_unit_enum(src, kTopicShape);
  if (!index) return std::unexpected(index.error());
  out = static_cast<Topic>(*index);
  return {};
}

json::Result<ControlHello> read_control_hello(std::string_view body) {
  json::TextSource src(body);
  json::Content rest;
  auto index = json::read_tagged(src, kHelloShape, rest);
  if (!index) return std::unexpected(index.error());
  if (auto s = src.finish(); !s) return std::unexpected(s.error());
  json::ContentSource fields(rest);
  switch (*index) {
    case 0: return read_variant<Hello>(fields, kHelloRecord);
    case 1: return read_variant<PutWorkspace>(fields, kPutWorkspaceRecord);
    default: return read_variant<SetHubExposure>(fields, kSetHubExposureRecord);
  }
}

std::string_view event_name(const ControlEvent& event) {
  static constexpr std::string_view kNames[] = {
      "snapshot",      "runner_added",     "runner_removed", "runner_online", "runner_offline",
      "pending_added", "pending_resolved", "workspace",      "hub_exposure",  "hub_exposure_rejected",
  };
  static_assert(std::size(kNames) == std::variant_size_v<ControlEvent>);
  return kNames[event.index()];
}

void write_event(std::string& out, const ControlEvent& event) {
  json::Writer w(out);
  w.begin_object().str("ev", event_name(event));
  std::visit(overloaded{
                 [&](const Snapshot& e) {
                   w.key("runners").begin_array();
                   for (const auto& r : e.runners) write_runner(w, r);
                   w.end_array();
                   w.key("pending").begin_array();
                   for (const auto& p : e.pending) write_pending(w, p);
                   w.end_array();
                 },
                 [&](const RunnerAdded& e) {
                   w.key("runner");
                   write_runner(w, e.runner);
                 },
                 [&](const RunnerRemoved& e) { w.str("id", e.id); },
                 [&](const RunnerOnline& e) { w.str("id", e.id); },
                 [&](const RunnerOffline& e) { w.str("id", e.id); },
                 [&](const PendingAdded& e) {
                   w.key("pending");
                   write_pending(w, e.pending);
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
