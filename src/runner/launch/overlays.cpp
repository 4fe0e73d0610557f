/*
 * Reads and writes two parts of the runner settings: changes laid over session types, and on/off
 * switches for plugins. Reading is driven by the field tables, while writing spells out the same
 * keys by hand, so a new field must be added in both places. Reading the switches also moves an
 * older connector key to its present name, so a list that was read here is written back under the
 * new one.
 */
#include "runner/launch/overlays.hpp"

#include "runner/json_helpers.hpp"

namespace ombrel_runner::runner_settings {

namespace {

using json::field;
using json::Presence;

// The id has no presence mark, as an overlay must say which type it changes; the other fields are
// optional.
constexpr json::FieldDesc kOverlayFields[] = {
    field<&SessionTypeOverlay::id>("id"),
    field<&SessionTypeOverlay::label>("label", Presence::OptionalTail),
    field<&SessionTypeOverlay::program>("program", Presence::OptionalTail),
    field<&SessionTypeOverlay::args>("args", Presence::OptionalTail),
    field<&SessionTypeOverlay::resume_args>("resume_args", Presence::OptionalTail),
    field<&SessionTypeOverlay::enabled>("enabled", Presence::OptionalTail),
};

constexpr json::FieldDesc kPluginSwitchFields[] = {
    field<&PluginSwitch::enabled>("enabled"),
};

// The name Claude Code's side once gave the connector plugin.
constexpr std::string_view kOlderConnectorName = "ov-connector";
constexpr std::string_view kConnectorName = "connector";

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

}  // namespace

const json::RecordShape kSessionTypeOverlay{"struct", "SessionTypeOverlay", kOverlayFields};
const json::RecordShape kPluginSwitch{"struct", "PluginSwitch", kPluginSwitchFields};

json::Status read_value(json::Source& src, SessionTypeOverlay& out) {
  return json::read_record(src, kSessionTypeOverlay, out);
}

json::Status read_value(json::Source& src, PluginSwitch& out) { return json::read_record(src, kPluginSwitch, out); }

json::Status read_overlays(json::Source& src, std::vector<SessionTypeOverlay>& out) {
  return json::read_value(src, out);
}

json::Status read_plugins(json::Source& src, PluginSwitches& out) {
  // A failed read returns before the renaming below, so that step works on a completely read map.
  if (auto s = stored::read_map(src, out, stored::ReadValue{}); !s) return s;
  auto older = out.find(std::string(kOlderConnectorName));
  if (older != out.end()) {
    // Copied out first, because erase destroys the element that `older` points to.
    const PluginSwitch sw = older->second;
    out.erase(older);
    // An entry already under the present name wins, since try_emplace leaves an existing key
    // alone: "ov-connector" off beside "connector" on ends as "connector" on.
    out.try_emplace(std::string(kConnectorName), sw);
  }
  return {};
}

void write(json::Writer& w, const SessionTypeOverlay& o) {
  w.begin_object().str("id", o.id).opt_str("label", o.label).opt_str("program", o.program);
  // Tests presence, not length: an empty list is written as [], while none leaves the key out. The
  // two must stay distinct, so that an overlay emptying the arguments does not read back as one
  // that leaves them unset.
  if (o.args) {
    w.key("args");
    write_texts(w, *o.args);
  }
  if (o.resume_args) {
    w.key("resume_args");
    write_texts(w, *o.resume_args);
  }
  w.opt_bool("enabled", o.enabled).end_object();
}

void write_overlays(json::Writer& w, const std::vector<SessionTypeOverlay>& overlays) {
  w.begin_array();
  for (const auto& o : overlays) write(w, o);
  w.end_array();
}

void write(json::Writer& w, const PluginSwitch& sw) { w.begin_object().boolean("enabled", sw.enabled).end_object(); }

void write_plugins(json::Writer& w, const PluginSwitches& switches) {
  w.begin_object();
  for (const auto& [name, sw] : switches) {
    w.key(name);
    write(w, sw);
  }
  w.end_object();
}

}  // namespace ombrel_runner::runner_settings
