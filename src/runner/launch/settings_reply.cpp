/*
 * Turns a settings snapshot into the compact JSON text the client reads. One writer appends to a
 * single string, and small helpers each add one complete value to it, so the text comes out in
 * exactly the order of the calls. Everything is taken from the view passed in; nothing is looked
 * up or changed here.
 */
#include "runner/launch/settings_reply.hpp"

namespace ombrel_runner::runner_settings {

namespace {

// Writes only the array, so the caller must have written its key just before. An empty list still
// gives [], which keeps the key paired with a value.
void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

void write_entry(json::Writer& w, const CatalogEntry& e) {
  w.begin_object().str("id", e.id).str("label", e.label).str("program", e.program).key("args");
  write_texts(w, e.args);
  // Tests presence, not emptiness: a type with an empty resume list still gets the key, with [].
  if (e.resume_args) {
    w.key("resume_args");
    write_texts(w, *e.resume_args);
  }
  // The origin's number indexes the name table, so TypeOrigin and kTypeOriginNames must keep the
  // same order and length; Sidecar is 2 and gives "sidecar".
  w.boolean("resumable", e.resumable)
      .boolean("enabled", e.enabled)
      .str("origin", kTypeOriginNames[static_cast<std::size_t>(e.origin)])
      .boolean("program_found", e.program_found)
      .boolean("editable", e.editable)
      .end_object();
}

void write_caps(json::Writer& w, const Caps& c) {
  w.begin_object()
      .boolean("can_set_browse_roots", c.can_set_browse_roots)
      .boolean("can_system_browse", c.can_system_browse)
      .boolean("can_manage_types", c.can_manage_types)
      .boolean("can_add_custom_program", c.can_add_custom_program)
      .boolean("can_pick_program", c.can_pick_program)
      .boolean("can_ssh_terminal", c.can_ssh_terminal)
      .boolean("can_manage_bus", c.can_manage_bus)
      .boolean("config_writable", c.config_writable)
      .boolean("allow_remote_admin", c.allow_remote_admin)
      .end_object();
}

void write_agent(json::Writer& w, const AgentRow& a) {
  w.begin_object().str("agent", a.agent).key("passed");
  write_texts(w, a.passed);
  w.str("scope", a.scope);
  if (a.consent) {
    w.key("consent");
    consent::write(w, *a.consent);
  }
  w.boolean("connected", a.connected).end_object();
}

}  // namespace

// Gives the object without the request's id, which settings_reply hands over beside it. The
// optional members are left out altogether rather than written as null or [].
std::string settings_fields(const SettingsView& v) {
  std::string out;
  json::Writer w(out);
  w.begin_object().u64("version", v.version).key("browse").begin_object().key("roots");
  write_texts(w, v.browse.roots);
  w.str("default_cwd", v.browse.default_cwd)
      .boolean("browse_enabled", v.browse.browse_enabled)
      .boolean("system_browse_enabled", v.browse.system_browse_enabled)
      .end_object()
      .key("catalog")
      .begin_array();
  for (const auto& e : v.catalog) write_entry(w, e);
  w.end_array().key("caps");
  write_caps(w, v.caps);
  if (v.bus) {
    w.key("bus");
    write(w, *v.bus);
  }
  if (!v.plugins.empty()) {
    w.key("plugins").begin_array();
    for (const auto& p : v.plugins) w.begin_object().str("name", p.name).boolean("enabled", p.enabled).end_object();
    w.end_array();
  }
  if (!v.plugins_if_drawn.empty()) {
    w.key("plugins_if_drawn").begin_array();
    for (const auto& p : v.plugins_if_drawn) {
      w.begin_object().str("name", p.name).boolean("enabled", p.enabled).str("draws", p.draws).end_object();
    }
    w.end_array();
  }
  if (!v.agents.empty()) {
    w.key("agents").begin_array();
    for (const auto& a : v.agents) write_agent(w, a);
    w.end_array();
  }
  w.end_object();
  return out;
}

ombrel_proto::Reply settings_reply(std::uint64_t id, const SettingsView& view) {
  return ombrel_proto::Reply::RunnerSettings{id, settings_fields(view)};
}

}  // namespace ombrel_runner::runner_settings
