/*
 * Starts sessions and ends them. A request is first resolved into a launch on the blocking pool.
 * spawn_on_bus then takes a guard from the stop gate, settles bus credential, plugins and
 * arguments, and spawns the program, and finish_start puts the handle into the shared sessions
 * map. The two must run in that order with the same Started value, since it carries the guard that
 * keeps the start counted. The runner can begin stopping at any suspension, so the guard is asked
 * again after the plugin decision and once more under the map's lock.
 */
#include "runner/ws/requests/start.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/serialized.hpp"
#include "common/text.hpp"
#include "runner/log.hpp"
#include "runner/browse/config.hpp"
#include "runner/bus/bus.hpp"
#include "runner/consent/start_hooks.hpp"
#include "runner/session/start.hpp"
#include "runner/transfer/root.hpp"
#include "runner/within.hpp"
#include "runner/ws/dispatch.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kImagesVar = "CLAUDE_CODE_FORCE_TERMINAL_IMAGES";
constexpr std::string_view kPictureFilesVar = "OMBREL_PICTURE_FILES";
constexpr std::string_view kPictureFilesLimit = "3080192";
// Applies to each of the two steps of end_at_once separately, so an unwilling session can take
// about two seconds.
constexpr auto kEndLimit = std::chrono::seconds(1);

// Strips white space at both ends and lowers ASCII letters only, so " Off " gives "off". The casts
// to unsigned char are needed because std::isspace is undefined for negative char values.
std::string trimmed_lower(std::string_view v) {
  const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!v.empty() && is_space(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && is_space(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  std::string out(v);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Races the stop against a timer and gives true when the stop finished first. The handle is taken
// by value so that it lives in this coroutine's frame while the stop runs.
asio::awaitable<bool> stop_within(session::SessionHandle handle, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto stopping = handle.stop();
  // as_tuple turns the timer's error into a value, so cancelling the timer after the stop has won
  // throws nothing.
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto result = co_await ombrel_config_common::async::serialized(std::move(stopping) || std::move(waited));
  co_return result.index() == 0;
}

// Ends a session that must not stay: asked to end, then stopped, each
// within a second.
asio::awaitable<void> end_at_once(session::SessionHandle handle) {
  auto ending = handle.end_and_wait();
  auto ended = co_await within(std::move(ending), kEndLimit);
  // No result within the limit and a result of false are treated alike: both go on to the stop.
  if (!ended || !*ended) co_await stop_within(handle, kEndLimit);
}

}  // namespace

void hand_over(spawn_resolve::Launch& launch, PluginDecision decision,
               const std::function<std::optional<std::string>(const char*)>& own_env) {
  if (decision.pictures) {
    std::optional<std::string> found;
    // Searched from the back, so that of several entries with this name the last one counts.
    for (auto it = launch.env.rbegin(); it != launch.env.rend(); ++it) {
      if (it->first == kImagesVar) {
        found = it->second;
        break;
      }
    }
    // The runner's own environment is asked only when the launch does not set the variable itself.
    if (!found) found = own_env(std::string(kImagesVar).c_str());
    bool on = true;
    if (!found) {
      launch.env.emplace_back(kImagesVar, "1");
    } else {
      const std::string v = trimmed_lower(*found);
      // Only these four words switch pictures off; other values leave them on. With " Off " the
      // launch gets neither the pictures flag nor the picture files variable, and the value found
      // stays as it was.
      on = !(v == "0" || v == "no" || v == "off" || v == "false");
    }
    if (on) {
      launch.pictures = true;
      launch.env.emplace_back(kPictureFilesVar, kPictureFilesLimit);
    }
  }
  // Appended behind the launch's own pairs without looking for duplicates, so a name may then
  // occur twice.
  for (auto& pair : decision.env) launch.env.push_back(std::move(pair));
  // Each plugin adds two separate arguments, the flag and its folder: two plugins make four
  // arguments.
  for (const auto& p : decision.plugins) {
    launch.args.emplace_back("--plugin-dir");
    launch.args.push_back(p.dir.string());
  }
}

void hand_over(spawn_resolve::Launch& launch, PluginDecision decision) {
  hand_over(launch, std::move(decision), [](const char* name) -> std::optional<std::string> {
    // The text is copied at once, because the pointer from getenv may not outlast a later change
    // of the environment.
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  });
}

asio::awaitable<std::expected<Started, NotStarted>> spawn_on_bus(spawn_resolve::Launch launch, std::string type_id,
                                                                 session::StartOptions options,
                                                                 const state::RunnerState& state,
                                                                 std::optional<std::string> resume_key) {
  // Admission.
  auto gate = state.stop_gate;  // a handle of the one gate
  auto guard = gate.begin_start();
  if (!guard) co_return std::unexpected(NotStarted{NotStarted::Kind::Stopping, {}});

  // The agent's bus connection and credential. Without a bus nothing is
  // connected and no credential is issued; a Claude Code session talks to
  // the bus over its plugin link and gets none either.
  const std::string agent_kind = launch.agent.value_or(type_id);
  const bool agent_type = agent_kind == "claude" || agent_kind == "codex";
  // Only the two agent kinds need their connection switched on at the bus. For other types, such
  // as a shell, the presence of a bus is enough.
  const bool agent_connected = state.bus && (!agent_type || state.bus->connected(agent_kind));
  std::optional<std::string> credential;
  // Must come before the plugin decision, which is told whether a credential exists.
  if (state.bus && agent_connected && agent_kind != "claude") credential = state.bus->issue_credential(launch.env);

  // The session id.
  const session::SessionId id = ombrel_config_common::Uuid::v7();

  // The plugin decision and the bus arguments: Claude Code's arguments,
  // then the `--plugin-dir` pairs, then the Codex CLI's.
  bool codex_args_given = false;
  {
    auto extra = co_await consent::for_session_start(state, launch, id, credential.has_value());
    launch.args.insert(launch.args.end(), extra.claude_args.begin(), extra.claude_args.end());
    PluginDecision decision;
    for (auto& h : extra.decision.plugins) decision.plugins.push_back({h.name, h.dir});
    decision.env = std::move(extra.decision.env);
    decision.pictures = extra.decision.pictures;
    hand_over(launch, std::move(decision));
    launch.args.insert(launch.args.end(), extra.codex_args.begin(), extra.codex_args.end());
    codex_args_given = !extra.codex_args.empty();
  }

  // The runner may have begun stopping meanwhile.
  if (guard->stopping()) co_return std::unexpected(NotStarted{NotStarted::Kind::Stopping, {}});

  // The spawn.
  session::SessionLaunch sl;
  sl.program = launch.program;
  sl.args = launch.args;
  sl.env = launch.env;
  if (launch.cwd) sl.cwd = launch.cwd->string();
  sl.agent = launch.agent;
  sl.size = session::Size{launch.cols, launch.rows};
  sl.activity_from_output = launch.session_switch;
  sl.pictures = launch.pictures;
  sl.own_history = launch.keeps_history;
  auto spawned = co_await session::spawn_session_under(id, std::move(sl), state.changes, state.events, options,
                                                      *state.pool);
  if (!spawned) {
    // The kind is chosen by comparing the exact error text, so rewording it where the spawn fails
    // would turn this case into a plain SpawnFailed.
    if (spawned.error() == "pty channel closed")
      co_return std::unexpected(NotStarted{NotStarted::Kind::PtyChannelClosed, {}});
    co_return std::unexpected(NotStarted{NotStarted::Kind::SpawnFailed, std::move(spawned.error())});
  }

  // What the starter sets on the handle before anyone else sees it.
  session::SessionHandle handle = std::move(*spawned);
  handle.session_type = std::move(type_id);
  // The launch's own conversation id wins and the resume key only fills the gap. With neither, the
  // session has no conversation id.
  handle.conversation = launch.conversation_id ? std::move(launch.conversation_id) : std::move(resume_key);
  // Noted before the credential is moved into the handle, because mcp_at_start below still needs
  // it.
  const bool has_credential = credential.has_value();
  handle.bus_credential = std::move(credential);
  handle.bus_args_added = codex_args_given;
  handle.claude_mark = agent_kind == "claude";
  // True without a bus, and for an agent whose connection is off. A shell on a runner with a bus
  // gives false, because agent_type is false.
  handle.bus_withheld = !state.bus || (agent_type && !agent_connected);
  handle.mcp_at_start = agent_kind == "codex" && has_credential && codex_args_given;
  co_return Started{std::move(handle), std::move(*guard)};
}

asio::awaitable<std::expected<session::SessionId, std::string>> finish_start(const state::RunnerState& state,
                                                                            Started started) {
  // The stop check and the insertion happen under one hold of the lock, so no other holder of it
  // can come between them.
  auto lock = co_await state.sessions->mutex.lock();
  if (started.guard.stopping()) {
    // Released first, since ending the session may take seconds and would keep everyone else from
    // the map.
    lock.unlock();
    co_await end_at_once(started.handle);
    co_return std::unexpected(std::string(kStopOvertook));
  }
  // Copied out before the handle is moved into the map.
  const session::SessionId id = started.handle.session_id;
  state.sessions->map.insert_or_assign(id, std::move(started.handle));
  lock.unlock();
  co_return id;
}

asio::awaitable<std::expected<session::SessionId, std::string>> spawn(Context& cx,
                                                                     const ombrel_proto::Request::Spawn& req) {
  const auto& state = cx.state;
  // The default folder, when it is valid text.
  std::optional<std::string> default_cwd;
  if (const auto& d = state.browse->load()->default_cwd) {
    const std::string text = d->string();
    // A folder whose name is not valid UTF-8 is left out, and the launch is resolved as if no
    // default were set.
    if (ombrel_config_common::is_utf8(text)) default_cwd = text;
  }
  // A fresh conversation id.
  const std::string fresh = ombrel_config_common::Uuid::v7().to_string();
  // The types this connection may use, and the launch.
  auto types = config::catalog_for_grants(*state.session_types->load(), cx.grants);
  const std::string type_id = req.session_type;
  const std::optional<std::string> cwd = req.cwd;
  // The job owns copies of all it needs, so nothing it reads on the pool thread belongs to the
  // request or the connection.
  auto job = [types = std::move(types), type_id, cwd, default_cwd, fresh] {
    return spawn_resolve::resolve_spawn(types, type_id, cwd, default_cwd, fresh);
  };
  auto resolved = co_await state.pool->run(std::move(job));
  if (!resolved) co_return std::unexpected(resolved.error().message());

  // The start.
  const session::StartOptions options;
  auto started =
      co_await spawn_on_bus(std::move(resolved->launch), type_id, options, state, std::move(resolved->resume_key));
  if (!started) co_return std::unexpected(started.error().to_string());

  // Into the map, then every connection hears of it.
  auto finished = co_await finish_start(state, std::move(*started));
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  publish_change(state, 0);
  co_return *finished;
}

asio::awaitable<EndOutcome> end_session(const state::RunnerState& state, const session::SessionId& id) {
  std::optional<session::SessionHandle> removed;
  {
    auto lock = co_await state.sessions->mutex.lock();
    auto it = state.sessions->map.find(id);
    if (it != state.sessions->map.end()) {
      // Read under the map's lock, the same lock under which resume_session_request sets it. A
      // kill that meets the flag leaves the session in the map.
      if (it->second.cells->restarting.load()) co_return EndOutcome::Restarting;
      // Taken out under the lock but stopped after its release. A second kill of the same id finds
      // no entry and reports UnknownSession.
      removed = std::move(it->second);
      state.sessions->map.erase(it);
    }
  }
  const bool ended = removed.has_value();
  if (removed) {
    co_await removed->stop();
    removed.reset();
  }
  // Runs for an unknown id as well, so a folder left without a session is also removed.
  transfer::remove_session_dir(state.transfer, id);
  co_return ended ? EndOutcome::Ended : EndOutcome::UnknownSession;
}

}  // namespace ombrel_runner::ws::conn
