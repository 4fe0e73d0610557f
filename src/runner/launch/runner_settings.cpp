/*
 * Loads and saves the runner's settings file, merges it with the base configuration and holds the
 * values in use. Text read from disk becomes a SettingsSidecar, which build_effective lays over
 * the base session types and browse roots, and which SettingsRuntime::adopt puts into the shared
 * cells. The set of connected agents is not stored: it is worked out from the stored consents and
 * the passed lines, and has to be published again whenever either changes.
 */
#include "runner/launch/runner_settings.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "common/paths.hpp"
#include "common/private_write.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"
#include "proto/json_reader.hpp"
#include "proto/json_writer.hpp"

namespace ombrel_runner::runner_settings {

namespace fs = std::filesystem;
using json::field;
using json::Presence;

namespace {

// This and the next two readers are named in the field table, so that these members go through
// their own formats' readers.
json::Status read_session_types(json::Source& src, std::vector<SessionTypeOverlay>& out) {
  return read_overlays(src, out);
}
json::Status read_plugin_map(json::Source& src, PluginSwitches& out) { return read_plugins(src, out); }
json::Status read_agent_map(json::Source& src, consent::AgentConsents& out) { return consent::read_agents(src, out); }

// browse_roots and default_cwd are OptionalTail because sidecar_text writes null for them when
// unset, and that null has to read back as absent.
constexpr json::FieldDesc kSidecarFields[] = {
    field<&SettingsSidecar::version>("version", Presence::Defaulted),
    field<&SettingsSidecar::browse_roots>("browse_roots", Presence::OptionalTail),
    field<&SettingsSidecar::default_cwd>("default_cwd", Presence::OptionalTail),
    field<&SettingsSidecar::session_types, &read_session_types>("session_types", Presence::Defaulted),
    field<&SettingsSidecar::bus>("bus", Presence::Defaulted),
    field<&SettingsSidecar::plugins, &read_plugin_map>("plugins", Presence::Defaulted),
    field<&SettingsSidecar::agents, &read_agent_map>("agents", Presence::Defaulted),
};
const json::RecordShape kSidecar{"struct", "SettingsSidecar", kSidecarFields};

std::vector<std::string> texts_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(p.native());
  return out;
}

// Changes only what the overlay sets. For resume_args, unset keeps the type's own list, while an
// empty list removes it: a type with ["-r"] keeps it in the first case and has none in the second.
void overlay(config::SessionTypeDef& t, const SessionTypeOverlay& o) {
  if (o.label) t.label = o.label;
  if (o.program) t.program = *o.program;
  if (o.args) t.args = *o.args;
  if (o.resume_args) {
    if (o.resume_args->empty()) {
      t.resume_args.reset();
    } else {
      t.resume_args = o.resume_args;
    }
  }
  if (o.enabled) t.enabled = *o.enabled;
}

}  // namespace

json::Status read_value(json::Source& src, SettingsSidecar& out) { return json::read_record(src, kSidecar, out); }

// All or nothing: text that is not UTF-8 or does not parse gives nullopt, so the caller gets no
// half-read settings.
std::optional<SettingsSidecar> parse_sidecar(std::string_view text) {
  if (!ombrel_config_common::is_utf8(text)) return std::nullopt;
  auto read = json::from_text<SettingsSidecar>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string sidecar_text(const SettingsSidecar& s) {
  std::string out;
  // Only a size estimate to save reallocations; longer text still fits. Two bus rules and three
  // overlays reserve 512 + 400 + 360 = 1272 bytes.
  out.reserve(512 + s.bus.rules.size() * 200 + s.session_types.size() * 120);
  json::Writer w(out, json::Layout::Pretty);
  w.begin_object().u64("version", s.version);
  w.key("browse_roots");
  // null and [] differ: null leaves the base roots in force in build_effective, while [] replaces
  // them with an empty list.
  if (s.browse_roots) {
    w.begin_array();
    for (const auto& r : *s.browse_roots) w.string(r);
    w.end_array();
  } else {
    w.null();
  }
  w.str_or_null("default_cwd", s.default_cwd);
  w.key("session_types");
  write_overlays(w, s.session_types);
  w.key("bus");
  write(w, s.bus);
  // Empty plugins and agents are left out; both are Defaulted in the field table, so a file
  // without them still reads.
  if (!s.plugins.empty()) {
    w.key("plugins");
    write_plugins(w, s.plugins);
  }
  if (!s.agents.empty()) {
    w.key("agents");
    consent::write_agents(w, s.agents);
  }
  w.end_object();
  return out;
}

LoadedSettings load_file(const fs::path& file) {
  auto text = ombrel_config_common::read_file(file);
  if (!text) {
    // A missing file is the normal first start and gives the default result. Other read errors,
    // and text that does not parse, give default settings with the second member false, so the
    // caller can tell them apart from settings that were read.
    if (text.error() == std::errc::no_such_file_or_directory) return {};
    return {SettingsSidecar{}, false};
  }
  auto sidecar = parse_sidecar(*text);
  if (!sidecar) return {SettingsSidecar{}, false};
  return {std::move(*sidecar), true};
}

LoadedSettings load() {
  // With no state root there is no file to read, which counts the same as a missing file.
  auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) return {};
  return load_file(*root / kFileName);
}

std::expected<void, ombrel_config_common::Error> save_file(const fs::path& file, const SettingsSidecar& sidecar) {
  const fs::path folder = file.parent_path();
  // A bare file name has no parent path, and then there is no folder to make.
  if (!folder.empty()) {
    std::error_code ec;
    // An error left in ec by this test does not matter, as create_directories sets it anew.
    if (!fs::is_directory(folder, ec)) {
      fs::create_directories(folder, ec);
      if (ec) return std::unexpected(ombrel_config_common::Error::from_os(ec));
    }
  }
  if (auto w = ombrel_config_common::paths::write_secure_atomic(file, sidecar_text(sidecar)); !w)
    return std::unexpected(ombrel_config_common::Error::from_os(w.error()));
  return {};
}

std::expected<void, ombrel_config_common::Error> save(const SettingsSidecar& sidecar) {
  // The state root is made (mode 0700) by asking for it.
  auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) return std::unexpected(std::move(root.error()));
  return save_file(*root / kFileName, sidecar);
}

EffectiveSettings build_effective(const std::vector<config::SessionTypeDef>& base_types,
                                  const std::vector<fs::path>& base_roots,
                                  const std::optional<fs::path>& base_default_cwd, const SettingsSidecar& sidecar) {
  EffectiveSettings out;
  out.session_types = base_types;
  auto& types = out.session_types;
  // Overlays apply in file order, and the search covers custom types added earlier in the loop. A
  // second overlay with the same new id therefore changes that custom type instead of adding
  // another.
  for (const auto& o : sidecar.session_types) {
    auto it = std::find_if(types.begin(), types.end(), [&](const config::SessionTypeDef& t) { return t.id == o.id; });
    if (it != types.end()) {
      overlay(*it, o);
      continue;
    }
    // An unknown id without a program cannot be started, so it is skipped: an overlay with only an
    // id and a label adds nothing.
    if (!o.program) continue;
    config::SessionTypeDef custom;
    custom.id = o.id;
    custom.program = *o.program;
    custom.args = o.args.value_or(std::vector<std::string>{});
    custom.label = o.label;
    custom.enabled = o.enabled.value_or(true);
    types.push_back(std::move(custom));
  }

  std::optional<std::string> base_default;
  if (base_default_cwd) base_default = base_default_cwd->native();
  // The sidecar's default_cwd is used only together with its browse_roots, with the base default
  // as fallback. Without browse_roots, both values come from the base.
  if (sidecar.browse_roots) {
    out.browse = browse::BrowseConfig::from_raw(*sidecar.browse_roots,
                                                sidecar.default_cwd ? sidecar.default_cwd : base_default);
  } else {
    out.browse = browse::BrowseConfig::from_raw(texts_of(base_roots), base_default);
  }
  return out;
}

// Rules, switches and consents start empty, and connected stays empty even when initial_passed has
// lines, until adopt or set_agents_passed publishes it.
SettingsRuntime::SettingsRuntime(std::vector<config::SessionTypeDef> types, std::vector<fs::path> roots,
                                 std::optional<fs::path> default_cwd, std::uint64_t v, bool is_intact,
                                 config::Grants local, config::Grants remote, AgentLines initial_passed)
    : base_types(std::move(types)),
      base_roots(std::move(roots)),
      base_default_cwd(std::move(default_cwd)),
      local_grants(local),
      remote_grants(remote),
      version(v),
      intact(is_intact),
      changed(ombrel_config_common::async::make_broadcast<std::uint64_t>(kChangedSlots)),
      bus(std::make_shared<Cell<BusRules>>(BusRules{})),
      plugins(std::make_shared<Cell<PluginMap>>(PluginMap{})),
      connected(std::make_shared<Cell<ConnectedSet>>(ConnectedSet{})),
      agents(consent::AgentConsents{}),
      passed(std::move(initial_passed)) {}

// Takes over the stored values cell by cell. The consents must be stored before publish_connected,
// which reads them back; nothing is sent on changed here.
void SettingsRuntime::adopt(const SettingsSidecar& sidecar) {
  version.store(sidecar.version);
  bus->store(sidecar.bus);
  PluginMap switches;
  for (const auto& [name, sw] : sidecar.plugins) switches.emplace(name, sw.enabled);
  plugins->store(std::move(switches));
  agents.store(sidecar.agents);
  publish_connected();
}

void SettingsRuntime::set_agents_passed(AgentLines lines) {
  passed.store(std::move(lines));
  publish_connected();
}

// Works on one snapshot of each input and replaces the whole set, so an agent that no longer
// qualifies drops out.
void SettingsRuntime::publish_connected() {
  const auto stored = agents.load();
  const auto lines = passed.load();
  connected->store(consent::connected(*stored, *lines));
}

// nullopt means that no lines were passed for this kind.
std::optional<std::string> SettingsRuntime::agent_scope(std::string_view kind) const {
  const auto lines = passed.load();
  const auto it = lines->find(std::string(kind));
  if (it == lines->end()) return std::nullopt;
  return consent::scope(it->second);
}

std::vector<AgentRow> SettingsRuntime::agent_rows() const {
  const auto stored = agents.load();
  const auto now_connected = connected->load();
  const auto lines = passed.load();
  std::vector<AgentRow> rows;
  // Both kinds get a row, in this order, even when nothing is passed or stored for them; the
  // fields without an entry keep their initial values.
  for (const char* kind : {"claude", "codex"}) {
    AgentRow row;
    row.agent = kind;
    if (auto it = lines->find(kind); it != lines->end()) row.passed = it->second;
    row.scope = consent::scope(row.passed);
    if (auto it = stored->find(kind); it != stored->end()) row.consent = it->second;
    // Taken from the last published set, not worked out from the consent and lines in this row.
    row.connected = now_connected->contains(kind);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace ombrel_runner::runner_settings
