// A session's states as its log lines show them: the signal that changed
// its activity (StepCause), what the terminal title tells (TitleState), and
// the debug names of the activity itself (Working, Active, ... where its JSON
// names are lower case).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/views.hpp"
#include "common/debug_form.hpp"

namespace ombrel_runner::session {

enum class StepCause : std::uint8_t {
  Work,
  Activity,
  Running,
  Ended,
  Unknown,
  TurnEnded,
  Bell,
  RemoteEnded,
  RemoteBell,
  RemoteNotify,
  UserEcho,
  UserInterrupt,
  Notify,
  Starting,
  Restoring,
  Ending,
  Muted,
};
inline constexpr std::array<std::string_view, 17> kStepCauseNames = {
    "Work",   "Activity",    "Running",    "Ended",        "Unknown",  "TurnEnded",
    "Bell",   "RemoteEnded", "RemoteBell", "RemoteNotify", "UserEcho", "UserInterrupt",
    "Notify", "Starting",    "Restoring",  "Ending",       "Muted"};

enum class TitleState : std::uint8_t { Working, Idle, Unknown };
inline constexpr std::array<std::string_view, 3> kTitleStateNames = {"Working", "Idle", "Unknown"};

inline constexpr std::array<std::string_view, 6> kActivityDebugNames = {"Working", "Active", "Waiting",
                                                                        "Running", "Dead",   "Unknown"};

}  // namespace ombrel_runner::session

namespace ombrel_config_common::debug {
template <>
struct Debug<ombrel_runner::session::StepCause> {
  static void write(std::string& out, ombrel_runner::session::StepCause c) {
    out += ombrel_runner::session::kStepCauseNames[static_cast<std::size_t>(c)];
  }
};
template <>
struct Debug<ombrel_runner::session::TitleState> {
  static void write(std::string& out, ombrel_runner::session::TitleState t) {
    out += ombrel_runner::session::kTitleStateNames[static_cast<std::size_t>(t)];
  }
};
template <>
struct Debug<ombrel_proto::SessionActivity> {
  static void write(std::string& out, ombrel_proto::SessionActivity a) {
    out += ombrel_runner::session::kActivityDebugNames[static_cast<std::size_t>(a)];
  }
};
}  // namespace ombrel_config_common::debug
