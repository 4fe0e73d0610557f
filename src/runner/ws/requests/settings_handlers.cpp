/*
 * Carries out the settings changes that clients ask for. A handler copies what it needs out of the
 * request into a `Change` closure, and `commit_and_answer` passes that to `commit_settings`, which
 * applies it to freshly read file contents while holding the writer permit. A closure that returns
 * a text refuses the change, and since it worked on a local copy, nothing is saved or published.
 * `publish_settings` then swaps the rebuilt settings into the shared cells, so replies built
 * afterwards read the new state. `add_custom_type` takes the same permit and publishes the same
 * way, but does its own load and save.
 */
#include "runner/ws/requests/settings_handlers.hpp"


#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "common/text.hpp"
#include "runner/browse/path_tests.hpp"
#include "runner/log.hpp"
#include "runner/session/handle.hpp"
#include "runner/ws/dispatch.hpp"
#include "runner/ws/requests/settings_reply.hpp"

namespace ombrel_runner::ws::conn {

namespace {

using runner_settings::SettingsSidecar;
using Refusal = std::optional<std::string>;

constexpr std::string_view kTarget = "ombrel_runner::ws::conn";

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// time: -1 would become 18446744073709551615. Such values become 0 instead.
std::uint64_t wall_ms_or_zero() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The word an app must list in `draws` before it may connect an agent. Plugins take their word
// from their table row instead.
constexpr std::string_view kAgentConsentWord = "agent_consent";

// Answers with the admin refusal and returns false, so that a handler can `co_return` its result
// directly as "not committed".
boost::asio::awaitable<bool> refuse_admin(SettingsAsker& asker, std::uint64_t id) {
  Message frame = reply_frame(admin_denied(id));
  co_await asker.out.push(std::move(frame));
  co_return false;
}

bool holds(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The result points into `entries`, so a later insertion or erasure in that vector can leave it
// dangling. It is null when no entry has the id.
runner_settings::SessionTypeOverlay* find_entry(std::vector<runner_settings::SessionTypeOverlay>& entries,
                                                std::string_view id) {
  for (auto& e : entries)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace

// Builds from the runtime's base values plus the sidecar, not from the previous effective
// settings, so an overlay entry that is gone from the sidecar stops having any effect. Both
// callers here hold the writer permit, which keeps two publications from interleaving.
void publish_settings(SettingsPlace place, const SettingsSidecar& sidecar, std::string_view target) {
  auto& rt = place.runtime;
  auto effective = runner_settings::build_effective(rt.base_types, rt.base_roots, rt.base_default_cwd, sidecar);
  // The warnings are read before `effective.browse` is moved into its cell below.
  for (const auto& w : effective.browse.warnings) log::warn(target, w);
  place.types.store(std::move(effective.session_types));
  place.browse.store(std::move(effective.browse));
  // Comes last, so the two cells already hold the new contents when the runtime takes over the
  // sidecar.
  rt.adopt(sidecar);
}

// The permit is held until the coroutine returns, so the version that is checked is still the live
// one when the file is written. Two clients that both send base version 7 are thus served in turn:
// the first writes 8, the second is refused with "settings changed (version 8)" and its change is
// never run.
boost::asio::awaitable<std::optional<std::string>> commit_settings(SettingsPlace place,
                                                                   std::optional<std::uint64_t> base_version,
                                                                   Change change) {
  auto& rt = place.runtime;
  auto permit = co_await rt.writer.acquire();
  if (!permit) co_return std::string(kCorrupt);  // the runtime is shutting down

  // Tested only once the permit is held, because the writer before this one may have found the
  // file unreadable while this call waited.
  if (!rt.intact.load()) co_return std::string(kCorrupt);
  const std::uint64_t live = rt.version.load();
  if (base_version && *base_version != live)
    co_return fmt::format("settings changed (version {}); refetch and retry", live);

  // The change is applied to what the file holds now, not to a copy kept in memory, so a differing
  // version on disk is noticed before anything is overwritten.
  auto loaded = runner_settings::load();
  if (!loaded.intact) {
    // From here on, later calls are refused at the `intact` test above without reading the file,
    // until something sets the flag again.
    rt.intact.store(false);
    co_return std::string(kBecameUnreadable);
  }
  if (loaded.sidecar.version != live) {
    // What another writer put there goes live now, so the runner never
    // reports a version whose contents it does not run. The watcher will
    // find nothing new on disk, so every client is told here, as for any
    // change found on disk.
    const std::uint64_t on_disk = loaded.sidecar.version;
    publish_settings(place, loaded.sidecar, kTarget);
    rt.changed.send(0);
    co_return fmt::format(
        "runner-settings.json changed underneath us (on disk {}, expected {}) — mutation refused; reload and try again",
        on_disk, live);
  }

  // `change` may have edited the loaded copy before refusing. That does no harm, because the copy
  // is dropped here without being saved or published.
  if (auto refused = change(loaded.sidecar)) co_return refused;

  // The file's version equals `live` at this point, so each commit moves it by exactly one, for
  // example from 7 to 8.
  loaded.sidecar.version = live + 1;
  // Saving comes before publishing: when the write fails, the runner keeps its old settings and
  // version, and the client can retry with the same base version.
  if (auto saved = runner_settings::save(loaded.sidecar); !saved)
    co_return fmt::format("failed to persist settings: {}", saved.error().message);

  publish_settings(place, loaded.sidecar, kTarget);
  co_return std::nullopt;
}

boost::asio::awaitable<void> send_runner_settings(SettingsAsker& asker, std::uint64_t id) {
  Message frame = reply_frame(asker.settings_reply(id));
  co_await asker.out.push(std::move(frame));
}

// The permit is already released when the answer is queued, so a slow connection does not hold up
// other writers. The result tells whether the change was committed, not whether the client
// received the answer.
boost::asio::awaitable<bool> commit_and_answer(SettingsAsker& asker, SettingsPlace place, std::uint64_t id,
                                               std::optional<std::uint64_t> base_version, Change change) {
  auto refused = co_await commit_settings(place, base_version, std::move(change));
  if (refused) {
    ombrel_proto::Reply::Error error{id, std::move(*refused)};
    Message frame = reply_frame(ombrel_proto::Reply(std::move(error)));
    co_await asker.out.push(std::move(frame));
    co_return false;
  }
  // `settings_reply` is called only after the commit, so it reads the cells just published and the
  // asker sees its own change. The asker's answer is queued before the other connections are
  // notified.
  co_await send_runner_settings(asker, id);
  place.runtime.changed.send(asker.conn_no);
  co_return true;
}

boost::asio::awaitable<bool> bus_rule_set(SettingsAsker& asker, SettingsPlace place,
                                          ombrel_proto::Request::BusRuleSet request, SetRule set_rule) {
  const auto input = request.rule;
  Change change = [input, set_rule](SettingsSidecar& s) -> Refusal {
    // The time is taken when the change is applied, not when the request arrived, so waiting for
    // the permit does not make it stale.
    return set_rule(s.bus.rules, input, wall_ms_or_zero());
  };
  co_return co_await commit_and_answer(asker, place, request.id, request.base_version, std::move(change));
}

boost::asio::awaitable<bool> bus_rule_remove(SettingsAsker& asker, SettingsPlace place,
                                             ombrel_proto::Request::BusRuleRemove request) {
  const std::string rule_id = request.rule_id;
  Change change = [rule_id](SettingsSidecar& s) -> Refusal {
    auto& rules = s.bus.rules;
    const auto before = rules.size();
    std::erase_if(rules, [&](const runner_settings::BusRule& r) { return r.id == rule_id; });
    // An unchanged size means that no rule had this id. Refusing here avoids writing a new
    // version, and notifying every client, for a change that did nothing.
    if (rules.size() == before) return fmt::format("no rule {}", rule_id);
    return std::nullopt;
  };
  co_return co_await commit_and_answer(asker, place, request.id, request.base_version, std::move(change));
}

boost::asio::awaitable<bool> bus_gates_set(SettingsAsker& asker, SettingsPlace place,
                                           ombrel_proto::Request::BusGatesSet request) {
  const auto g = request.gates;
  Change change = [g](SettingsSidecar& s) -> Refusal {
    auto& gates = s.bus.gates;
    gates.internal = g.internal;
    gates.internal_stone = g.internal_stone;
    gates.outbound = g.outbound;
    gates.inbound = g.inbound;
    gates.inbound_stone = g.inbound_stone;
    // Unlike the other gates, this one is optional in the request: when it is absent the stored
    // value stays, while the five above are always overwritten.
    if (g.stone_internal) gates.stone_internal = *g.stone_internal;
    return std::nullopt;
  };
  co_return co_await commit_and_answer(asker, place, request.id, request.base_version, std::move(change));
}

boost::asio::awaitable<bool> bus_mail_set(SettingsAsker& asker, SettingsPlace place,
                                          ombrel_proto::Request::BusMailSet request) {
  const bool enabled = request.enabled;
  Change change = [enabled](SettingsSidecar& s) -> Refusal {
    s.bus.mail = enabled;
    return std::nullopt;
  };
  co_return co_await commit_and_answer(asker, place, request.id, request.base_version, std::move(change));
}

boost::asio::awaitable<bool> set_browse_roots(SettingsAsker& asker, SettingsPlace place,
                                              ombrel_proto::Request::SetBrowseRoots request) {
  const auto roots = request.roots;
  const auto default_cwd = request.default_cwd;
  Change change = [roots, default_cwd](SettingsSidecar& s) -> Refusal {
    // One bad root refuses the whole list, so the stored roots are either replaced completely or
    // left as they were.
    for (const auto& r : roots)
      if (browse::has_dangerous_prefix(r)) return fmt::format("root rejected (UNC/device path): {}", r);
    s.browse_roots = roots;
    // A request without `default_cwd` keeps the stored one; this request has no way to clear it.
    if (default_cwd) s.default_cwd = default_cwd;
    return std::nullopt;
  };
  co_return co_await commit_and_answer(asker, place, request.id, request.base_version, std::move(change));
}

// --- plugin and agent-consent switches ---------------------------------------

boost::asio::awaitable<bool> set_plugin_enabled(SettingsAsker& asker, SettingsPlace place,
                                                ombrel_proto::Request::SetPluginEnabled request) {
  // Read once before the commit and captured by value, so the closure needs no reference to the
  // runtime.
  const bool links = place.runtime.plugin_links.load();
  const std::string name = request.name;
  const bool enabled = request.enabled;
  const auto draws = request.draws;
  Change change = [links, name, enabled, draws](SettingsSidecar& s) -> Refusal {
    // A plugin that needs the connector counts as unknown while the runner has no plugin links,
    // and can then be switched neither on nor off. `settings_view` leaves the same rows out.
    const auto row = std::find_if(kPluginTable.begin(), kPluginTable.end(), [&](const PluginTableRow& r) {
      return r.name == name && (!r.needs_connector || links);
    });
    if (row == kPluginTable.end()) return fmt::format("unknown plugin '{}'", name);
    // Only switching on is tied to what the app draws. Any app may switch a plugin off, and a row
    // with empty `draws` needs no word at all.
    if (enabled && !row->draws.empty() && !holds(draws, row->draws))
      return fmt::format("'{}' can be switched on only from an app that shows what it does — update this app", name);
    s.plugins[name] = runner_settings::PluginSwitch{enabled};
    return std::nullopt;
  };
  co_return co_await commit_and_answer(asker, place, request.id, request.base_version, std::move(change));
}

// Collects what the change needs from the runtime and the connection, so that
// `set_agent_connected` depends only on its arguments. Without an offered bus `expected_scope`
// stays empty, which later refuses the request as an unknown agent.
AgentConsentPrep prepare_agent_consent(const runner_settings::SettingsRuntime& runtime,
                                       const ombrel_proto::Request::SetAgentConnected& request, bool local) {
  AgentConsentPrep prep;
  if (runtime.bus_offered.load()) prep.expected_scope = runtime.agent_scope(request.agent);
  prep.text_version = consent::told(request.text_version);
  std::string client = consent::told(request.client);
  if (client.empty()) client = "an unnamed app";
  prep.giver = fmt::format("{}, {}", client, local ? "local" : "remote");
  return prep;
}

boost::asio::awaitable<bool> set_agent_connected(SettingsAsker& asker, SettingsPlace place,
                                                 ombrel_proto::Request::SetAgentConnected request,
                                                 AgentConsentPrep prep) {
  const std::string agent = request.agent;
  const bool on = request.on;
  const std::string scope = request.scope;
  const auto draws = request.draws;
  Change change = [agent, on, scope, draws, prep](SettingsSidecar& s) -> Refusal {
    if (!prep.expected_scope) return fmt::format("unknown agent '{}'", agent);
    if (on) {
      if (!holds(draws, kAgentConsentWord))
        return fmt::format("'{}' can be connected only from an app that shows what it is given — update this app",
                           agent);
      // Consent counts only for the scope the user was shown. When the runner's scope has changed
      // since, the app has to show the new one first.
      if (scope != *prep.expected_scope)
        return fmt::format("what '{}' is given has changed since this app showed it: show it again", agent);
    }
    // Disconnecting also writes a full record, with its time and giver, rather than erasing the
    // old one. It needs neither the consent word nor a matching scope, so an outdated app can
    // still disconnect an agent; the runner's current scope is stored in that case.
    consent::AgentConsent c;
    c.on = on;
    c.at_ms = static_cast<std::int64_t>(session::epoch_ms_now());
    c.scope = on ? scope : *prep.expected_scope;
    c.text_version = prep.text_version;
    c.by = prep.giver;
    s.agents[agent] = std::move(c);
    return std::nullopt;
  };
  co_return co_await commit_and_answer(asker, place, request.id, request.base_version, std::move(change));
}

// --- session-type changes ------------------------------------------------------

std::optional<std::string> valid_type_id(std::string_view raw) {
  // `id` is a view into `raw`, so the result is copied into a string of its own. As an example, "
  // my-tool " gives "my-tool", while "my tool" is refused for the inner space.
  const std::string_view id = ombrel_config_common::trim(raw);
  if (id.empty()) return std::nullopt;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

std::set<std::string> base_type_ids(const runner_settings::SettingsRuntime& runtime) {
  std::set<std::string> ids;
  for (const auto& t : runtime.base_types) ids.insert(t.id);
  return ids;
}

// Joins the base types with the effective ones, so that types that exist only in the sidecar can
// be edited too. The loaded snapshot is held in `now` while it is walked.
std::set<std::string> known_type_ids(const TypesCell& types, const runner_settings::SettingsRuntime& runtime) {
  auto ids = base_type_ids(runtime);
  const auto now = types.load();
  for (const auto& t : *now) ids.insert(t.id);
  return ids;
}

// Edits label and arguments of a type that already exists. Absent optional fields keep their
// stored value, so a `def` with only a label leaves `args` and `resume_args` alone; `enabled` is
// overwritten each time.
std::optional<std::string> apply_upsert(std::vector<runner_settings::SessionTypeOverlay>& entries,
                                        const ombrel_proto::SessionTypeInput& def,
                                        const std::set<std::string>& known) {
  if (def.program)
    return std::string("changing a program is not allowed over the wire (custom binaries are configured locally)");
  if (!known.contains(def.id))
    return fmt::format("unknown session type '{}' (adding a new type requires a program, configured locally)",
                       def.id);
  auto* entry = find_entry(entries, def.id);
  if (!entry) {
    entries.push_back({def.id, {}, {}, {}, {}, {}});
    // Taken after the insertion, because `push_back` may move the elements. The new entry holds
    // only the id, and the lines below fill in what the request gives.
    entry = &entries.back();
  }
  if (def.label) entry->label = def.label;
  if (def.args) entry->args = def.args;
  if (def.resume_args) entry->resume_args = def.resume_args;
  entry->enabled = def.enabled;
  return std::nullopt;
}

boost::asio::awaitable<bool> add_program_type(SettingsAsker& asker, SettingsPlace place, std::uint64_t id,
                                              std::uint64_t base_version, std::string type_id,
                                              std::string program, std::vector<std::string> args,
                                              std::optional<std::string> label) {
  // Tested before the writer permit is asked for, so a refused connection neither waits for other
  // writers nor causes a file read.
  if (!asker.local || !asker.grants.can_pick_program) co_return co_await refuse_admin(asker, id);
  Change change = [type_id, program, args, label](SettingsSidecar& s) -> Refusal {
    // Adding an id that already has an entry points that entry at the new program and switches it
    // on. Its `resume_args` stay, and so does its label when none is given.
    if (auto* entry = find_entry(s.session_types, type_id)) {
      entry->program = program;
      entry->args = args;
      if (label) entry->label = label;
      entry->enabled = true;
    } else {
      s.session_types.push_back({type_id, label, program, args, std::nullopt, true});
    }
    return std::nullopt;
  };
  co_return co_await commit_and_answer(asker, place, id, base_version, std::move(change));
}

boost::asio::awaitable<bool> upsert_session_type(SettingsAsker& asker, SettingsPlace place,
                                                 ombrel_proto::Request::UpsertSessionType request,
                                                 std::set<std::string> known) {
  // Arguments decide what a program does when it starts, so changing them needs the same right as
  // picking the program. A `def` with only a label or the enabled flag passes without it.
  if ((request.def.args || request.def.resume_args) && !asker.grants.can_pick_program)
    co_return co_await refuse_admin(asker, request.id);
  const auto def = request.def;
  Change change = [def, known = std::move(known)](SettingsSidecar& s) -> Refusal {
    return apply_upsert(s.session_types, def, known);
  };
  co_return co_await commit_and_answer(asker, place, request.id, request.base_version, std::move(change));
}

boost::asio::awaitable<bool> set_session_type_enabled(SettingsAsker& asker, SettingsPlace place,
                                                      ombrel_proto::Request::SetSessionTypeEnabled request,
                                                      std::set<std::string> known) {
  const std::string type_id = request.type_id;
  const bool enabled = request.enabled;
  Change change = [type_id, enabled, known = std::move(known)](SettingsSidecar& s) -> Refusal {
    if (!known.contains(type_id)) return fmt::format("unknown session type '{}'", type_id);
    if (auto* entry = find_entry(s.session_types, type_id)) {
      entry->enabled = enabled;
    } else {
      // A base type may have no overlay entry yet. One that holds just the id and the flag is
      // enough, as the other fields are left unset.
      s.session_types.push_back({type_id, {}, {}, {}, {}, enabled});
    }
    return std::nullopt;
  };
  co_return co_await commit_and_answer(asker, place, request.id, request.base_version, std::move(change));
}

boost::asio::awaitable<bool> remove_session_type(SettingsAsker& asker, SettingsPlace place,
                                                 ombrel_proto::Request::RemoveSessionType request,
                                                 std::set<std::string> base) {
  const std::string type_id = request.type_id;
  Change change = [type_id, base = std::move(base)](SettingsSidecar& s) -> Refusal {
    // Base types do not come from the sidecar, so erasing an overlay entry would not remove them;
    // it would only drop the user's changes to them.
    if (base.contains(type_id))
      return fmt::format("'{}' is a built-in / config type — disable it instead of removing", type_id);
    const auto before = s.session_types.size();
    std::erase_if(s.session_types, [&](const runner_settings::SessionTypeOverlay& e) { return e.id == type_id; });
    if (s.session_types.size() == before) return fmt::format("unknown session type '{}'", type_id);
    return std::nullopt;
  };
  co_return co_await commit_and_answer(asker, place, request.id, request.base_version, std::move(change));
}

// Both input tests run before the permit is taken. The program is tested only for being non-blank;
// whether it exists is not looked at here.
boost::asio::awaitable<std::optional<std::string>> add_custom_type(SettingsPlace place, std::string raw_id,
                                                                   std::optional<std::string> label,
                                                                   std::vector<std::string> args,
                                                                   std::string program) {
  const auto id = valid_type_id(raw_id);
  if (!id) co_return std::string(kInvalidTypeId);
  if (ombrel_config_common::trim(program).empty()) co_return std::string("program path must not be empty");

  auto& rt = place.runtime;
  {
    // The inner block ends the permit's life before the change is announced, so connections that
    // react to the notice do not find the writer still held by this call.
    auto permit = co_await rt.writer.acquire();
    if (!permit || !rt.intact.load()) co_return std::string(kCorruptFixFirst);
    auto loaded = runner_settings::load();
    if (!loaded.intact) co_return std::string("runner-settings.json became unreadable");
    auto& entries = loaded.sidecar.session_types;
    if (auto* entry = find_entry(entries, *id)) {
      entry->program = program;
      entry->args = args;
      if (label) entry->label = label;
      entry->enabled = true;
    } else {
      entries.push_back({*id, label, program, args, std::nullopt, true});
    }
    // Counts on from the runtime's version, whatever number the file carried: with 7 live, the
    // file is written as 8.
    loaded.sidecar.version = rt.version.load() + 1;
    if (auto saved = runner_settings::save(loaded.sidecar); !saved) co_return saved.error().message;
    publish_settings(place, loaded.sidecar, "ombrel_runner::state");
  }
  rt.changed.send(0);
  co_return std::nullopt;
}

}  // namespace ombrel_runner::ws::conn
