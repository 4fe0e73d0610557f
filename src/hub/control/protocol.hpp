// The control channel's messages: what a control client sends (ControlHello,
// frame kind 16) and what the hub sends back (ControlEvent, frame kind 17),
// each one UTF-8 JSON text behind the kind byte.
//
// ControlHello (hub/codec/control_hello.hpp) is tagged by "op", as an
// object or as an array whose first element is the op:
//
//   hello             topics: ["runners" | "pending" | "views" | 0 | 1 | 2]
//   put_workspace     name (missing: "views"), base_version u64, workspace text
//   set_hub_exposure  hub_id?, base_version u64, allow_remote_runners?, advertise?
//
// ControlEvent is written compact, "ev" first and then the fields in the
// order of the table below; `hub_id`, `hub_key` and `locked_after` are left
// out when absent. The refusal's cause is itself tagged by "reason", so it
// reads {"ev":"hub_exposure_rejected","reason":{"reason":"stale","current":2}}.
//
//   snapshot               runners [RunnerEntry], pending [PendingEntry]
//   runner_added           runner RunnerEntry
//   runner_removed         id
//   runner_online          id           (no producer in this system)
//   runner_offline         id           (no producer in this system)
//   pending_added          pending PendingEntry
//   pending_resolved       req_id, outcome approved|denied|timed_out|canceled
//   workspace              owner, name, version, workspace
//   hub_exposure           hub_id?, version, allow_remote_runners, advertise, persisted, hub_key?
//   hub_exposure_rejected  reason ExposureRejection
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hub/codec/control_hello.hpp"
#include "hub/codec/rows.hpp"
#include "proto/frame.hpp"

namespace ombrel_hub_engine::control {

// ---- client to hub, and the rows ----
//
// The message reader and the row writers are the codec's; the control
// channel names them here.

using codec::ControlHello;
using codec::Hello;
using codec::PendingEntry;
using codec::PendingKind;
using codec::PutWorkspace;
using codec::read_control_hello;
using codec::RunnerEntry;
using codec::RunnerKind;
using codec::SetHubExposure;
using codec::Topic;

enum class Outcome : std::uint8_t { Approved, Denied, TimedOut, Canceled };

// Why an exposure change was refused.
namespace rejection {
struct Stale {
  std::uint64_t current = 0;  // the version in force
  bool operator==(const Stale&) const = default;
};
struct Corrupt {
  bool operator==(const Corrupt&) const = default;
};
struct BindFailed {
  std::string msg;
  bool operator==(const BindFailed&) const = default;
};
struct NotLoopback {
  bool operator==(const NotLoopback&) const = default;
};
struct ForeignHub {
  bool operator==(const ForeignHub&) const = default;
};
struct ViewOnly {
  bool operator==(const ViewOnly&) const = default;
};
}  // namespace rejection

using ExposureRejection = std::variant<rejection::Stale, rejection::Corrupt, rejection::BindFailed,
                                       rejection::NotLoopback, rejection::ForeignHub, rejection::ViewOnly>;

// ---- hub to client ----

struct Snapshot {
  std::vector<RunnerEntry> runners;
  std::vector<PendingEntry> pending;
  bool operator==(const Snapshot&) const = default;
};
struct RunnerAdded {
  RunnerEntry runner;
  bool operator==(const RunnerAdded&) const = default;
};
struct RunnerRemoved {
  std::string id;
  bool operator==(const RunnerRemoved&) const = default;
};
struct RunnerOnline {
  std::string id;
  bool operator==(const RunnerOnline&) const = default;
};
struct RunnerOffline {
  std::string id;
  bool operator==(const RunnerOffline&) const = default;
};
struct PendingAdded {
  PendingEntry pending;
  bool operator==(const PendingAdded&) const = default;
};
struct PendingResolved {
  std::string req_id;
  Outcome outcome = Outcome::Canceled;
  bool operator==(const PendingResolved&) const = default;
};
struct Workspace {
  std::string owner;
  std::string name;
  std::uint64_t version = 0;
  std::string workspace;
  bool operator==(const Workspace&) const = default;
};
struct HubExposure {
  std::optional<std::string> hub_id;
  std::uint64_t version = 0;
  bool allow_remote_runners = false;
  bool advertise = false;
  bool persisted = false;
  std::optional<std::string> hub_key;
  bool operator==(const HubExposure&) const = default;
};
struct HubExposureRejected {
  ExposureRejection reason;
  bool operator==(const HubExposureRejected&) const = default;
};

using ControlEvent = std::variant<Snapshot, RunnerAdded, RunnerRemoved, RunnerOnline, RunnerOffline,
                                  PendingAdded, PendingResolved, Workspace, HubExposure,
                                  HubExposureRejected>;

// The "ev" value of an event.
std::string_view event_name(const ControlEvent& event);

// Appends the event's JSON text to `out`.
void write_event(std::string& out, const ControlEvent& event);
std::string event_json(const ControlEvent& event);
// The whole frame: kind byte 17, then the JSON text.
ombrel_proto::Frame event_frame(const ControlEvent& event);

}  // namespace ombrel_hub_engine::control
