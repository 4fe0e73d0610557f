// The runner's settings file, `runner-settings.json` in the state root, and
// the live settings built from it over the runner's start configuration.
//
// The file holds only what the user changed or added (browse roots, session
// type overlays and custom program types) plus what has no base (bus gates
// and rules, plugin switches, the agents' bus consent). It is read strictly:
// a known key given twice, a value of the wrong kind, a missing required
// member or anything but whitespace after the object makes the whole file
// "not intact", and the runner then runs on its base and refuses changes
// until the file is mended or removed. A missing file reads as intact
// version 0.
//
//   load()  never fails, never writes, logs nothing
//   save()  writes the whole file through a private temporary sibling
//
// `SettingsRuntime` is the one live settings holder: readers take snapshots
// of its cells without waiting; writers hold `writer` from reading the file
// to adopting the result, one at a time, waiters served in arrival order.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/broadcast.hpp"
#include "common/async/semaphore.hpp"
#include "common/error.hpp"
#include "runner/launch/agent_consent.hpp"
#include "runner/launch/bus_rules.hpp"
#include "runner/launch/overlays.hpp"
#include "runner/launch/settings_reply.hpp"
#include "runner/browse/config.hpp"
#include "runner/launch/config.hpp"
#include "runner/swap_cell.hpp"

namespace ombrel_runner::runner_settings {

inline constexpr std::string_view kFileName = "runner-settings.json";

struct SettingsSidecar {
  std::uint64_t version = 0;
  std::optional<std::vector<std::string>> browse_roots;  // present: replaces the base roots
  std::optional<std::string> default_cwd;                // counts only with browse_roots
  std::vector<SessionTypeOverlay> session_types;
  BusRules bus;
  PluginSwitches plugins;
  consent::AgentConsents agents;
  friend bool operator==(const SettingsSidecar&, const SettingsSidecar&) = default;
};

struct LoadedSettings {
  SettingsSidecar sidecar;  // the defaults when not intact
  bool intact = true;       // false: the file exists but cannot be read or parsed
};

// The file's contents from a reader of the JSON kit.
json::Status read_value(json::Source& src, SettingsSidecar& out);

// The file's text as the sidecar, or none when it does not read.
std::optional<SettingsSidecar> parse_sidecar(std::string_view text);
// The file's text: two spaces of indent, no line feed at the end.
std::string sidecar_text(const SettingsSidecar& sidecar);

// The file in the state root.
LoadedSettings load();
std::expected<void, ombrel_config_common::Error> save(const SettingsSidecar& sidecar);
// The same for a given file.
LoadedSettings load_file(const std::filesystem::path& file);
std::expected<void, ombrel_config_common::Error> save_file(const std::filesystem::path& file,
                                                           const SettingsSidecar& sidecar);

struct EffectiveSettings {
  std::vector<config::SessionTypeDef> session_types;  // base types (overlaid), then custom ones
  browse::BrowseConfig browse;
};

// The base overlaid with the file. Never fails; unusable roots and default
// folders become warnings inside the browse configuration.
EffectiveSettings build_effective(const std::vector<config::SessionTypeDef>& base_types,
                                  const std::vector<std::filesystem::path>& base_roots,
                                  const std::optional<std::filesystem::path>& base_default_cwd,
                                  const SettingsSidecar& sidecar);

// What a session of each agent kind is given when it is connected to the
// bus, one line each.
using AgentLines = std::map<std::string, std::vector<std::string>>;
// Agent kinds that count as connected, sorted.
using ConnectedSet = std::set<std::string>;
// Plugin name to switch, sorted by name.
using PluginMap = std::map<std::string, bool>;

template <class T>
using Cell = SwapCell<T>;

inline constexpr std::size_t kChangedSlots = 16;

class SettingsRuntime {
 public:
  SettingsRuntime(std::vector<config::SessionTypeDef> base_types, std::vector<std::filesystem::path> base_roots,
                  std::optional<std::filesystem::path> base_default_cwd, std::uint64_t version, bool intact,
                  config::Grants local_grants, config::Grants remote_grants, AgentLines passed = {});

  const std::vector<config::SessionTypeDef> base_types;
  const std::vector<std::filesystem::path> base_roots;
  const std::optional<std::filesystem::path> base_default_cwd;
  const config::Grants local_grants;
  const config::Grants remote_grants;

  // The version of the file whose contents are live.
  std::atomic<std::uint64_t> version;
  // False while the file is known to be unreadable: changes are refused.
  std::atomic<bool> intact;
  // Held by whoever reads, changes and saves the file.
  ombrel_config_common::async::Semaphore writer{1};
  // A change: the number of the connection whose request made it, 0 for
  // one found on disk or made by the desktop.
  ombrel_config_common::async::BroadcastSender<std::uint64_t> changed;

  // Live values, each replaced whole. The bus reads `bus`, the plugin
  // manager `plugins`, the agents' consent side `connected`.
  std::shared_ptr<Cell<BusRules>> bus;
  std::shared_ptr<Cell<PluginMap>> plugins;
  std::shared_ptr<Cell<ConnectedSet>> connected;
  Cell<consent::AgentConsents> agents;
  Cell<AgentLines> passed;

  // Taking over a session that runs elsewhere is offered.
  std::atomic<bool> take_over{true};
  // The runner offers the message bus to agents.
  std::atomic<bool> bus_offered{false};
  // The local endpoint serves plugin links.
  std::atomic<bool> plugin_links{false};

  // Publishes a file: version, bus rules, plugin switches, consent, then
  // the connected agents. The caller has published the effective session
  // types and browse configuration before.
  void adopt(const SettingsSidecar& sidecar);
  void set_agents_passed(AgentLines lines);
  // The fingerprint of what an agent kind is given now; none for a kind
  // not in `passed`.
  std::optional<std::string> agent_scope(std::string_view kind) const;
  // "claude" then "codex", always both.
  std::vector<AgentRow> agent_rows() const;
  const config::Grants& grants_for(bool local) const { return local ? local_grants : remote_grants; }

 private:
  void publish_connected();
};

}  // namespace ombrel_runner::runner_settings

// The pure pieces of the agents' bus consent that the settings read.
namespace ombrel_runner::consent {

// The lines joined by line feeds, SHA-256, the first 8 bytes as 16
// lower-case hex digits.
std::string scope(const std::vector<std::string>& lines);
// The kinds of `passed` whose stored consent is on and covers exactly the
// kind's lines now.
std::set<std::string> connected(const AgentConsents& stored,
                                const std::map<std::string, std::vector<std::string>>& passed);
// Without U+0000-U+001F and U+007F-U+009F, trimmed, at most 80 characters.
std::string told(std::string_view text);

}  // namespace ombrel_runner::consent
