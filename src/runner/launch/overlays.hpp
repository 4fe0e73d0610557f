// Two members of the runner settings file: "session_types", the user's
// overlays of the session type catalog (each changes a known type or defines
// a custom program type), and "plugins", the runner plugins' switches.
//
// Written (pretty in the file):
//   "session_types": [{"id","label"?,"program"?,"args"?,"resume_args"?,"enabled"?}]
//     each optional member only when set (never null); [] when there are none
//   "plugins": {"<name>": {"enabled": b}, ...}   names in byte order; the
//     member is left out when there are no switches
// Read: an overlay is an object (null counts as absent for its optional
// members) or an array whose first element, the id, is required; a switch
// is {"enabled": b} or [b]. The plugin name "ov-connector" reads as
// "connector" unless "connector" is there too, in which case it is dropped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/json_fields.hpp"
#include "proto/json_writer.hpp"

namespace ombrel_runner::runner_settings {

namespace json = ombrel_proto::json;

struct SessionTypeOverlay {
  std::string id;  // the type it changes, or the custom type it defines
  std::optional<std::string> label;
  std::optional<std::string> program;
  std::optional<std::vector<std::string>> args;
  std::optional<std::vector<std::string>> resume_args;  // an empty list is a value
  std::optional<bool> enabled;
  friend bool operator==(const SessionTypeOverlay&, const SessionTypeOverlay&) = default;
};

struct PluginSwitch {
  bool enabled = false;
  friend bool operator==(const PluginSwitch&, const PluginSwitch&) = default;
};
// By plugin name, in byte order.
using PluginSwitches = std::map<std::string, PluginSwitch>;

extern const json::RecordShape kSessionTypeOverlay;  // "struct SessionTypeOverlay", 6 fields
extern const json::RecordShape kPluginSwitch;        // "struct PluginSwitch", 1 field

json::Status read_value(json::Source& src, SessionTypeOverlay& out);
json::Status read_value(json::Source& src, PluginSwitch& out);
// The list of "session_types", in order.
json::Status read_overlays(json::Source& src, std::vector<SessionTypeOverlay>& out);
// The map of "plugins", with the older plugin name moved.
json::Status read_plugins(json::Source& src, PluginSwitches& out);

void write(json::Writer& w, const SessionTypeOverlay& overlay);
void write_overlays(json::Writer& w, const std::vector<SessionTypeOverlay>& overlays);
void write(json::Writer& w, const PluginSwitch& sw);
void write_plugins(json::Writer& w, const PluginSwitches& switches);

}  // namespace ombrel_runner::runner_settings
