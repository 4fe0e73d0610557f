/*
 * Reads the settings file down to its version, and checks the configured browse folders against
 * the disk. Trouble comes back as data, not as an exception: a bad file clears the readable flag,
 * and a bad folder adds a warning while the rest stay usable.
 */
#include "runner/state_settings.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

namespace ombrel_runner::state {

namespace fs = std::filesystem;

LoadedSettings load_settings_file(const std::optional<fs::path>& state_root) {
  if (!state_root) return {};
  const fs::path path = *state_root / "runner-settings.json";
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and, failing to
  // open below, is reported as unreadable, not as missing.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  std::ifstream in(path, std::ios::binary);
  // Opening a folder for reading can succeed, hence the separate check.
  if (!in || fs::is_directory(path, ec)) return {0, false};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value, which is not an object either.
  // Broken text, an empty file and a top-level array all end here.
  if (!doc.is_object()) return {0, false};
  const auto it = doc.find("version");
  // An object without a version is accepted as version 0. A version that is present but negative,
  // fractional or a string, such as -1, 1.5 or "3", makes the file unreadable.
  if (it == doc.end()) return {0, true};
  if (!it->is_number_unsigned()) return {0, false};
  return {it->get<std::uint64_t>(), true};
}

EffectiveSettings build_effective(const std::vector<config::SessionTypeDef>& base_types,
                                  const std::vector<fs::path>& base_roots,
                                  const std::optional<fs::path>& base_default_cwd, const LoadedSettings&) {
  EffectiveSettings out;
  out.session_types = base_types;
  for (const auto& root : base_roots) {
    std::error_code ec;
    // Follows links, so a link to a folder is accepted, and the path is kept as configured. A
    // failed query returns false and ends up as a warning too.
    if (fs::is_directory(root, ec)) {
      out.browse.roots.push_back(root);
    } else {
      out.browse.warnings.push_back("browse root is not a folder: " + root.string());
    }
  }
  if (base_default_cwd) {
    std::error_code ec;
    if (fs::is_directory(*base_default_cwd, ec)) {
      out.browse.default_cwd = base_default_cwd;
    } else {
      out.browse.warnings.push_back("default_cwd is not a folder: " + base_default_cwd->string());
    }
  }
  return out;
}

SettingsRuntime::SettingsRuntime(std::vector<config::SessionTypeDef> types, std::vector<fs::path> roots,
                                 std::optional<fs::path> default_cwd, std::uint64_t v, bool is_intact,
                                 config::Grants local, config::Grants remote)
    : base_types(std::move(types)),
      base_roots(std::move(roots)),
      base_default_cwd(std::move(default_cwd)),
      local_grants(local),
      remote_grants(remote),
      version(v),
      intact(is_intact),
      changed(ombrel_config_common::async::make_broadcast<std::uint64_t>(kSettingsSignalSlots)) {}

// Leaves the intact flag alone: adopting a version does not by itself lift the refusal of changes.
void SettingsRuntime::adopt(const LoadedSettings& loaded) { version.store(loaded.version); }

}  // namespace ombrel_runner::state
