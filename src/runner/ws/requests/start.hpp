// Session start and end: the one start routine every way of making a
// session ends in (`spawn_on_bus`), its completion into the sessions map
// (`finish_start`), the `spawn` request, and the ending of one session for
// `kill` (`end_session`).
//
// A start is admitted under the runner's stop gate and counted there until
// its `Starting` guard is dropped: on a failure inside `spawn_on_bus`, or
// after the caller has put the session into the map (or ended it again).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/request.hpp"
#include "runner/launch/config.hpp"
#include "runner/session/handle.hpp"
#include "runner/session/task.hpp"
#include "runner/launch/spawn_resolve.hpp"
#include "runner/state/state.hpp"
#include "runner/ws/requests/not_started.hpp"

namespace ombrel_runner::ws::conn {

struct Context;

// The plugins one start gets.
struct PluginEntry {
  std::string name;
  std::filesystem::path dir;
};
struct PluginDecision {
  std::vector<PluginEntry> plugins;
  config::EnvPairs env;
  bool pictures = false;
};

// Folds the plugin decision into the launch: the picture switch (when the
// decision allows pictures), the plugins' environment, their "--plugin-dir"
// arguments. `own_env` reads the runner's own environment.
void hand_over(spawn_resolve::Launch& launch, PluginDecision decision,
               const std::function<std::optional<std::string>(const char*)>& own_env);
void hand_over(spawn_resolve::Launch& launch, PluginDecision decision);

struct Started {
  session::SessionHandle handle;
  state::Starting guard;
};

// Starts a resolved launch of the session type `type_id`. Does not put the
// session into the sessions map. A spawn hands over its `resume_key`: the
// session's conversation id when the launch names none, so that a type
// without a history of its own (a shell, an ssh session) is saved and can be
// started again under the same key.
boost::asio::awaitable<std::expected<Started, NotStarted>> spawn_on_bus(
    spawn_resolve::Launch launch, std::string type_id, session::StartOptions options,
    const state::RunnerState& state, std::optional<std::string> resume_key = std::nullopt);

// Puts a started session into the sessions map and releases its guard; when
// the runner began stopping meanwhile, ends it instead and gives the stop
// text.
boost::asio::awaitable<std::expected<session::SessionId, std::string>> finish_start(const state::RunnerState& state,
                                                                                   Started started);

// The `spawn` request: the new session's id, or the refusal's text.
boost::asio::awaitable<std::expected<session::SessionId, std::string>> spawn(Context& cx,
                                                                            const ombrel_proto::Request::Spawn& req);

enum class EndOutcome : std::uint8_t { Ended, UnknownSession, Restarting };

// Ends one session (kill): removed from the map and stopped, its upload
// folder removed; refused while a restart of it is under way.
boost::asio::awaitable<EndOutcome> end_session(const state::RunnerState& state, const session::SessionId& id);

}  // namespace ombrel_runner::ws::conn
