// The smallest settings side the runner state starts with: the live
// settings holder (file version, intact flag, one-writer permit, change
// signal, connection rights and the three start switches), the reading of
// `runner-settings.json` down to its version, and the effective session
// types and browse roots, which for now are the start configuration's own.
//
// The full settings runtime (bus rules, plugin and consent cells, versioned
// changes, the overlay of session types) replaces these pieces; the runner
// state and the connection use only what is declared here.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/broadcast.hpp"
#include "common/async/semaphore.hpp"
#include "runner/config.hpp"

namespace ombrel_runner::state {

// Slots of the settings change signal.
inline constexpr std::size_t kSettingsSignalSlots = 16;

// Allowed browse roots and the default working folder, as the connection
// and the launch read them.
struct BrowseConfig {
  std::vector<std::filesystem::path> roots;
  std::optional<std::filesystem::path> default_cwd;
  // Roots or folders that could not be used, as texts for the log.
  std::vector<std::string> warnings;

  bool browse_enabled() const { return !roots.empty(); }
};

// What the start and each reload read of `runner-settings.json`.
struct LoadedSettings {
  std::uint64_t version = 0;
  // False for a file that exists but cannot be read or parsed.
  bool readable = true;
};

// A missing file reads as version 0 and readable; a file that is not a JSON
// object with an unsigned integer "version" reads as not readable.
LoadedSettings load_settings_file(const std::optional<std::filesystem::path>& state_root);

struct EffectiveSettings {
  std::vector<config::SessionTypeDef> session_types;
  BrowseConfig browse;
};

// The base session types unchanged; the base roots that are existing
// folders (each other one a warning), and the default folder when it is one.
EffectiveSettings build_effective(const std::vector<config::SessionTypeDef>& base_types,
                                  const std::vector<std::filesystem::path>& base_roots,
                                  const std::optional<std::filesystem::path>& base_default_cwd,
                                  const LoadedSettings& loaded);

class SettingsRuntime {
 public:
  SettingsRuntime(std::vector<config::SessionTypeDef> base_types, std::vector<std::filesystem::path> base_roots,
                  std::optional<std::filesystem::path> base_default_cwd, std::uint64_t version, bool intact,
                  config::Grants local_grants, config::Grants remote_grants);

  const std::vector<config::SessionTypeDef> base_types;
  const std::vector<std::filesystem::path> base_roots;
  const std::optional<std::filesystem::path> base_default_cwd;
  const config::Grants local_grants;
  const config::Grants remote_grants;

  // The version of the file whose contents are live.
  std::atomic<std::uint64_t> version;
  // False while the file is known to be unreadable; changes are refused.
  std::atomic<bool> intact;
  // Held by whoever reads, changes and saves the file.
  ombrel_config_common::async::Semaphore writer{1};
  // A settings change: the number of the connection whose request made it,
  // 0 for one found on disk.
  ombrel_config_common::async::BroadcastSender<std::uint64_t> changed;

  // Taking over a session that runs elsewhere is offered.
  std::atomic<bool> take_over{true};
  // The runner offers the message bus to agents.
  std::atomic<bool> bus_offered{false};
  // Sessions can get a plugin connection (the endpoint serves its links).
  std::atomic<bool> plugin_links{false};

  // Publishes a loaded file: its version.
  void adopt(const LoadedSettings& loaded);
  const config::Grants& grants_for(bool local) const { return local ? local_grants : remote_grants; }
};

}  // namespace ombrel_runner::state
