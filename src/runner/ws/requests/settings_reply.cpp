/*
 * Builds the settings reply as one connection may see it, and holds the entry points for the
 * settings requests. `settings_view` joins the effective types and browse settings with the
 * runtime's state and the connection's grants, so two clients can get different views of the same
 * version. The entry points turn the `Context` into a `SettingsAsker` and, for changes, a
 * `SettingsPlace`, gather the ids or checks that a change needs, and pass on to the settings
 * handlers. The asker carries a closure that builds the reply when it is called, so an answer
 * after a commit shows the committed state.
 */
#include "runner/ws/requests/settings_reply.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "common/text.hpp"
#include "runner/launch/cli.hpp"
#include "runner/ws/dispatch.hpp"
#include "runner/ws/requests/verify_program.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
using ombrel_proto::Reply;
using ombrel_proto::Request;
using runner_settings::TypeOrigin;

namespace {

constexpr std::string_view kVerificationFailed = "program verification task failed";

std::set<std::string> builtin_ids() {
  std::set<std::string> ids;
  for (const auto& t : config::builtin_session_types()) ids.insert(t.id);
  return ids;
}

std::string path_text(const std::filesystem::path& p) { return ombrel_config_common::lossy_utf8(p.native()); }

}  // namespace

// A stored switch wins. Without one a plugin counts as on, except "updater", which stays off until
// someone switches it on.
bool switched_on(const runner_settings::PluginMap& switches, std::string_view name) {
  auto it = switches.find(std::string(name));
  if (it != switches.end()) return it->second;
  return name != "updater";
}

// Takes the types and browse settings as arguments, so the caller has to keep its snapshots alive
// for the length of the call.
runner_settings::SettingsView settings_view(const std::vector<config::SessionTypeDef>& types,
                                            const browse::BrowseConfig& browse,
                                            const runner_settings::SettingsRuntime& runtime,
                                            const config::Grants& grants, bool local) {
  runner_settings::SettingsView v;
  v.version = runtime.version.load();

  for (const auto& root : browse.roots) v.browse.roots.push_back(path_text(root));
  if (browse.default_cwd) v.browse.default_cwd = path_text(*browse.default_cwd);
  // Derived from the roots and not stored: an empty list means that browsing is off.
  v.browse.browse_enabled = !browse.roots.empty();
  v.browse.system_browse_enabled = grants.can_system_browse;

  const auto builtin = builtin_ids();
  const auto base = base_type_ids(runtime);
  for (const auto& t : types) {
    runner_settings::CatalogEntry e;
    e.id = t.id;
    e.label = t.label ? *t.label : t.id;
    // Without the right to manage types, the entry's program and arguments stay empty in the
    // reply.
    if (grants.can_manage_types) {
      e.program = t.program;
      e.args = t.args;
    }
    e.resume_args = t.resume_args;
    // Only presence counts: a type whose `resume_args` is a present but empty list is still
    // resumable.
    e.resumable = t.resume_args.has_value();
    e.enabled = t.enabled;
    // The order matters when an id is in several sets: one that is both built in and in the base
    // types is reported as built in, and is then not editable. Whatever is in neither set came
    // from the sidecar.
    e.origin = builtin.contains(t.id) ? TypeOrigin::Builtin
               : base.contains(t.id)  ? TypeOrigin::ConfigToml
                                      : TypeOrigin::Sidecar;
    // Looked up anew for every view, so a program installed or removed in the meantime shows up in
    // the next reply.
    e.program_found = cli::resolve_program(t.program).has_value();
    e.editable = grants.can_manage_types && e.origin != TypeOrigin::Builtin;
    v.catalog.push_back(std::move(e));
  }

  const bool has_bus = runtime.bus_offered.load();
  const bool has_connector = runtime.plugin_links.load();
  const auto& remote = runtime.remote_grants;
  v.caps.can_set_browse_roots = grants.can_set_browse_roots;
  v.caps.can_system_browse = grants.can_system_browse;
  v.caps.can_manage_types = grants.can_manage_types;
  v.caps.can_add_custom_program = local;
  v.caps.can_pick_program = grants.can_pick_program;
  v.caps.can_ssh_terminal = grants.can_ssh_terminal;
  // Needs both the right and an offered bus, so a client is not shown bus controls on a runner
  // that has no bus to manage.
  v.caps.can_manage_bus = grants.can_manage_bus && has_bus;
  // While this is false, `commit_settings` refuses every change as corrupt.
  v.caps.config_writable = runtime.intact.load();
  // Describes the runner, not this connection: a single right granted to remote clients is enough
  // to make it true.
  v.caps.allow_remote_admin = remote.can_set_browse_roots || remote.can_system_browse || remote.can_manage_types ||
                              remote.can_pick_program || remote.can_ssh_terminal || remote.can_manage_bus;

  if (has_bus) v.bus = *runtime.bus->load();

  // One snapshot serves the whole loop, so a change published meanwhile cannot mix old and new
  // switches in one reply.
  const auto switches = runtime.plugins->load();
  for (const auto& row : kPluginTable) {
    if (row.needs_connector && !has_connector) continue;
    const bool on = switched_on(*switches, row.name);
    // A plugin that draws something is listed among the switches only
    // while it is on; the client offers it from the drawn list otherwise.
    if (row.draws.empty() || on) v.plugins.push_back({std::string(row.name), on});
    // A drawing plugin is listed here whether on or off. When off it appears only here, when on in
    // both lists, and a plugin that draws nothing appears only in `plugins`.
    if (!row.draws.empty()) v.plugins_if_drawn.push_back({std::string(row.name), on, std::string(row.draws)});
  }

  if (has_bus) v.agents = runtime.agent_rows();
  return v;
}

Reply build_runner_settings(std::uint64_t id, const state::RunnerState& state, const config::Grants& grants,
                            bool local) {
  // `types` and `browse` keep the loaded snapshots alive while the view reads them by reference,
  // even if a commit replaces the cells' contents meanwhile.
  const auto types = state.session_types->load();
  const auto browse = state.browse->load();
  return runner_settings::settings_reply(id, settings_view(*types, *browse, *state.settings, grants, local));
}

// Grants and locality are copied into the closure, but `state` and the outbound queue are held by
// reference, so both must outlive the asker.
SettingsAsker settings_asker(Context& cx) {
  const state::RunnerState& state = cx.state;
  const config::Grants grants = cx.grants;
  const bool local = cx.local;
  return SettingsAsker{cx.conn_no, cx.out, local,
                       [&state, grants, local](std::uint64_t id) {
                         return build_runner_settings(id, state, grants, local);
                       },
                       grants};
}

// Bundles references to the shared cells, so publishing through the result changes the runner's
// own state.
SettingsPlace settings_place(const state::RunnerState& state) {
  return SettingsPlace{*state.settings, *state.session_types, *state.browse};
}

// Sends the settings without a request; the id 0 tells the client that this answers nothing it
// asked.
asio::awaitable<void> push_runner_settings(const state::RunnerState& state, OutboundSender& out,
                                           const config::Grants& grants, bool local) {
  const Reply reply = build_runner_settings(0, state, grants, local);
  co_await queue_reply(out, reply);
}

asio::awaitable<void> get_runner_settings(Context& cx, Request::GetRunnerSettings req) {
  auto asker = settings_asker(cx);
  co_await send_runner_settings(asker, req.id);
}

asio::awaitable<void> set_browse_roots_request(Context& cx, Request::SetBrowseRoots req) {
  auto asker = settings_asker(cx);
  co_await set_browse_roots(asker, settings_place(cx.state), std::move(req));
}

asio::awaitable<void> upsert_session_type_request(Context& cx, Request::UpsertSessionType req) {
  auto asker = settings_asker(cx);
  // Collected before the commit starts, and handed over by value so that the change owns its set
  // while it waits for the permit.
  auto known = known_type_ids(*cx.state.session_types, *cx.state.settings);
  co_await upsert_session_type(asker, settings_place(cx.state), std::move(req), std::move(known));
}

asio::awaitable<void> remove_session_type_request(Context& cx, Request::RemoveSessionType req) {
  auto asker = settings_asker(cx);
  // Only the base ids are passed, not all known ones: these are the types that may not be removed.
  auto base = base_type_ids(*cx.state.settings);
  co_await remove_session_type(asker, settings_place(cx.state), std::move(req), std::move(base));
}

asio::awaitable<void> set_session_type_enabled_request(Context& cx, Request::SetSessionTypeEnabled req) {
  auto asker = settings_asker(cx);
  auto known = known_type_ids(*cx.state.session_types, *cx.state.settings);
  co_await set_session_type_enabled(asker, settings_place(cx.state), std::move(req), std::move(known));
}

asio::awaitable<void> set_plugin_enabled_request(Context& cx, Request::SetPluginEnabled req) {
  auto asker = settings_asker(cx);
  co_await set_plugin_enabled(asker, settings_place(cx.state), std::move(req));
}

asio::awaitable<void> set_agent_connected_request(Context& cx, Request::SetAgentConnected req) {
  auto asker = settings_asker(cx);
  // Runs before `req` is moved into the handler, since it reads the agent, client and text version
  // from it.
  auto prep = prepare_agent_consent(*cx.state.settings, req, cx.local);
  co_await set_agent_connected(asker, settings_place(cx.state), std::move(req), std::move(prep));
}

// Tests run from cheap to costly: the id's form, then locality, then the program on disk. Any
// failure answers the client and ends the request before the settings are touched.
asio::awaitable<void> add_program_type_request(Context& cx, Request::AddProgramType req) {
  auto type_id = valid_type_id(req.type_id);
  if (!type_id) {
    std::string message(kInvalidTypeId);
    co_await queue_error(cx.out, req.id, std::move(message));
    co_return;
  }
  // A program is only ever picked on this machine: a remote client is
  // refused before the file system is asked about its path.
  if (!cx.local) {
    const Reply refusal = admin_denied(req.id);
    co_await queue_reply(cx.out, refusal);
    co_return;
  }
  // The job owns a copy of the path, so it does not depend on `req` while it runs on the pool.
  auto job = [program = req.program] { return verify_program(program); };
  const auto answer = co_await cx.state.pool->try_run(std::move(job));
  // A check that could not finish says so; it found nothing either way.
  if (!answer) {
    co_await queue_error(cx.out, req.id, std::string(kVerificationFailed));
    co_return;
  }
  // `answer` is const, so its result is copied to allow moving the error or the path out. The
  // outer value told whether the check ran, this one tells what it found.
  auto checked = *answer;
  if (!checked) {
    co_await queue_error(cx.out, req.id, std::move(checked.error()));
    co_return;
  }
  // From here on the checked values are used: the trimmed id and the program as `verify_program`
  // returned it, not the texts from the request.
  auto asker = settings_asker(cx);
  co_await add_program_type(asker, settings_place(cx.state), req.id, req.base_version, std::move(*type_id),
                            std::move(*checked), std::move(req.args), std::move(req.label));
}

}  // namespace ombrel_runner::ws::conn
