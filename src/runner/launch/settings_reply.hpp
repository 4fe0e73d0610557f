// The "runner_settings" reply: the settings version, the folder-browsing
// setup, the session type catalog, what the client may do, the bus gates and
// rules, the plugin switches and the agents' bus consent.
//
//   {"op":"runner_settings","id":…,"version":…,"browse":{…},"catalog":[…],
//    "caps":{…},"bus"?:{…},"plugins"?:[…],"plugins_if_drawn"?:[…],"agents"?:[…]}
//
// Compact, members in this order; "bus" only when the settings are there,
// the three lists only when not empty; inside, a catalog entry's
// "resume_args" only when the type has them ([] when it has an empty list)
// and an agent's "consent" only when stored. The bus object has the same
// keys, order and presence as in the settings file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/reply.hpp"
#include "runner/launch/agent_consent.hpp"
#include "runner/launch/bus_rules.hpp"

namespace ombrel_runner::runner_settings {

struct BrowseInfo {
  std::vector<std::string> roots;
  std::string default_cwd;
  bool browse_enabled = false;
  bool system_browse_enabled = false;
  friend bool operator==(const BrowseInfo&, const BrowseInfo&) = default;
};

// Where a session type comes from.
enum class TypeOrigin : std::uint8_t { Builtin, ConfigToml, Sidecar };
inline constexpr std::array<std::string_view, 3> kTypeOriginNames = {"builtin", "config_toml", "sidecar"};

struct CatalogEntry {
  std::string id;
  std::string label;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> resume_args;
  bool resumable = false;
  bool enabled = false;
  TypeOrigin origin = TypeOrigin::Builtin;
  bool program_found = false;
  bool editable = false;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct Caps {
  bool can_set_browse_roots = false;
  bool can_system_browse = false;
  bool can_manage_types = false;
  bool can_add_custom_program = false;
  bool can_pick_program = false;
  bool can_ssh_terminal = false;
  bool can_manage_bus = false;
  bool config_writable = false;
  bool allow_remote_admin = false;
  friend bool operator==(const Caps&, const Caps&) = default;
};

struct PluginRow {
  std::string name;
  bool enabled = false;
  friend bool operator==(const PluginRow&, const PluginRow&) = default;
};

struct DrawnPluginRow {
  std::string name;
  bool enabled = false;
  std::string draws;
  friend bool operator==(const DrawnPluginRow&, const DrawnPluginRow&) = default;
};

struct AgentRow {
  std::string agent;
  std::vector<std::string> passed;
  std::string scope;  // what the agent's consent must cover now
  std::optional<consent::AgentConsent> consent;
  bool connected = false;
  friend bool operator==(const AgentRow&, const AgentRow&) = default;
};

struct SettingsView {
  std::uint64_t version = 0;
  BrowseInfo browse;
  std::vector<CatalogEntry> catalog;
  Caps caps;
  std::optional<BusRules> bus;
  std::vector<PluginRow> plugins;
  std::vector<DrawnPluginRow> plugins_if_drawn;
  std::vector<AgentRow> agents;
  friend bool operator==(const SettingsView&, const SettingsView&) = default;
};

// The reply's members after "id", as one compact object ({"version":…}).
std::string settings_fields(const SettingsView& view);
// The reply itself, for the reply writer.
ombrel_proto::Reply settings_reply(std::uint64_t id, const SettingsView& view);

}  // namespace ombrel_runner::runner_settings
