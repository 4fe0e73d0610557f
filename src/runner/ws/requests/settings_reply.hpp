// The runner_settings reply, and the settings requests as the dispatcher
// runs them.
//
// One reply describes everything a client may see and change about the
// runner: the settings file's version, folder browsing, the session-type
// catalog, what this connection may do, the bus settings, the agent plugins
// and the agents' bus consent. It is built per connection, because what a
// connection is shown depends on its grants and on whether it is local: a
// connection without the manage-types grant sees no program or arguments.
// It answers `get_runner_settings` and every committed settings change, and
// is pushed with id 0 whenever another connection (or the runner itself)
// changed the settings.
//
// The settings changes themselves (versions, one writer at a time, the
// refusal texts) are in settings_handlers.hpp; the functions below only
// hand a request to its change with what the connection knows.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/reply.hpp"
#include "proto/request.hpp"
#include "runner/browse/config.hpp"
#include "runner/launch/config.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/state/state.hpp"
#include "runner/ws/requests/settings_handlers.hpp"
#include "runner/ws/writer.hpp"

namespace ombrel_runner::ws::conn {

struct Context;

// The runner's plugins, in table order. `draws`: the word a client must be
// able to draw before it may switch the plugin on; `needs_connector`: the
// plugin is offered only when sessions can get the plugin connector.
struct PluginTableRow {
  std::string_view name;
  std::string_view draws;
  bool needs_connector = false;
};
inline constexpr std::array<PluginTableRow, 5> kPluginTable = {{
    {"media-support", "", false},
    {"attachment-marks", "", false},
    {"linker", "", false},
    {"updater", "restart_planned", false},
    {"connector", "", true},
}};

// A plugin's switch when the settings set one, else on for every plugin
// but the updater.
bool switched_on(const runner_settings::PluginMap& switches, std::string_view name);

// The reply's contents for one connection.
runner_settings::SettingsView settings_view(const std::vector<config::SessionTypeDef>& types,
                                            const browse::BrowseConfig& browse,
                                            const runner_settings::SettingsRuntime& runtime,
                                            const config::Grants& grants, bool local);

// The runner_settings reply of a connection for a request id (0: a push).
ombrel_proto::Reply build_runner_settings(std::uint64_t id, const state::RunnerState& state,
                                          const config::Grants& grants, bool local);

// The asking side and the changed side of a settings request.
SettingsAsker settings_asker(Context& cx);
SettingsPlace settings_place(const state::RunnerState& state);

// Queues the connection's runner_settings reply with id 0.
boost::asio::awaitable<void> push_runner_settings(const state::RunnerState& state, OutboundSender& out,
                                                  const config::Grants& grants, bool local);

// The dispatcher's settings rows; each answers itself.
boost::asio::awaitable<void> get_runner_settings(Context& cx, ombrel_proto::Request::GetRunnerSettings request);
boost::asio::awaitable<void> set_browse_roots_request(Context& cx, ombrel_proto::Request::SetBrowseRoots request);
boost::asio::awaitable<void> upsert_session_type_request(Context& cx,
                                                         ombrel_proto::Request::UpsertSessionType request);
boost::asio::awaitable<void> remove_session_type_request(Context& cx,
                                                         ombrel_proto::Request::RemoveSessionType request);
boost::asio::awaitable<void> set_session_type_enabled_request(Context& cx,
                                                              ombrel_proto::Request::SetSessionTypeEnabled request);
boost::asio::awaitable<void> set_plugin_enabled_request(Context& cx, ombrel_proto::Request::SetPluginEnabled request);
boost::asio::awaitable<void> set_agent_connected_request(Context& cx,
                                                         ombrel_proto::Request::SetAgentConnected request);
// Checks the type id, then the program on the blocking pool, then adds.
boost::asio::awaitable<void> add_program_type_request(Context& cx, ombrel_proto::Request::AddProgramType request);

}  // namespace ombrel_runner::ws::conn
