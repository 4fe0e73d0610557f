/*
 * Connects the runner's start-up and session start to the plugin manager, the consent set and the
 * restart tasks. add_plugin_hooks stores lambdas that act only when start-up calls them, each
 * reading the runner state it is handed at that moment. for_session_start then uses the resulting
 * manager and the published connected set to choose what one session is given. Both rely on the
 * connector path in the state, so it has to be settled before they read it.
 */
#include "runner/consent/start_hooks.hpp"

#include "runner/agent_message/agent_message.hpp"
#include "runner/agent_message/removal.hpp"
#include "runner/auto_restart/marks.hpp"
#include "runner/auto_restart/note.hpp"
#include "runner/consent/args.hpp"
#include "runner/consent/passed.hpp"
#include "runner/endpoint/endpoint.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/session/sessions.hpp"

namespace ombrel_runner::consent {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The state and launch references are read again after the wait on the pool, so the caller must
// keep both alive until the coroutine finishes.
asio::awaitable<SessionStartArgs> for_session_start(const state::RunnerState& state,
                                                    const spawn_resolve::Launch& launch,
                                                    const ombrel_config_common::Uuid& session_id,
                                                    bool bus_credential) {
  SessionStartArgs out;
  if (const auto manager = state.plugins) {
    plugins::Session session{launch.agent, launch.program, launch.env, launch.cwd};
    // The job owns its copies of the session data and the id, so the pool thread refers to nothing
    // in this coroutine's frame.
    auto job = [manager, session = std::move(session), session_id] { return manager->for_start(session, session_id); };
    out.decision = co_await state.pool->run(std::move(job));
  }
  // Loaded after the plugin decision, so a consent that changes during the wait already counts.
  // Without settings it is null, which both conditions below test before looking inside.
  const auto connected = state.settings ? state.settings->connected->load() : nullptr;
  const bool has_connector = std::any_of(out.decision.plugins.begin(), out.decision.plugins.end(),
                                         [](const plugins::Handed& h) { return h.name == "connector"; });
  if (connected && launch.agent == "claude" && connected->contains("claude") && has_connector)
    out.claude_args = args("claude", state.connector);
  if (connected && launch.agent == "codex" && connected->contains("codex") && bus_credential && state.connector)
    out.codex_args = args("codex", state.connector);
  co_return out;
}

void add_plugin_hooks(state::StartHooks& hooks, const asio::any_io_executor& ex, PluginHookParts parts) {
  hooks.take_back_agent_files = [](const fs::path& claude_home, const fs::path& codex_home, bool) {
    // This edition ships no bus helper: children keep their PATH, and a
    // Codex skill that names only the helper is still wanted.
    agent_message::set_helper_switch(false);
    // helper_switch is read back here, so the switch has to be set before this call.
    agent_message::take_back_agent_files(claude_home, codex_home, agent_message::helper_switch());
  };
  hooks.connector_beside = [](const fs::path& exe) { return plugins::connector_beside(exe); };
  hooks.plugins_beside = [](const fs::path& exe) { return plugins::beside_exe(exe); };
  hooks.follow_consent = [ex, notice = parts.bus_notice](const state::RunnerState& s) {
    // Without a bus_notice the follower gets an empty Notify, which it checks before calling.
    follow(ex, s.settings->connected, s.settings->changed.subscribe(), notice ? notice(s) : Notify{});
  };
  hooks.make_plugins = [](const std::optional<fs::path>& dir, const fs::path& copies, const fs::path& home,
                          const state::RunnerState& s) {
    auto p = plugins::Plugins::create(dir, copies, home, s.settings->plugins, s.transfer);
    p->with_claude_dir(s.claude_home.string());
    // The address and the program are set together or not at all: an endpoint without links, or
    // without a known connector, leaves both unset.
    if (s.endpoint && s.links && s.connector) {
      p->endpoint_address = s.endpoint->address;
      p->connector_program = s.connector;
    }
    p->note_ready = [](const fs::path& note) { return auto_restart::note::made_ready(note); };
    // The launch arguments of every live session, when the map is free now.
    p->sessions_view = [sessions = s.sessions]() -> std::optional<std::vector<std::vector<std::string>>> {
      // A busy map gives nullopt instead of a wait, which differs from an empty list: that one
      // means there are no sessions. The guard stays held while the arguments are copied.
      auto guard = sessions->mutex.try_lock();
      if (!guard) return std::nullopt;
      std::vector<std::vector<std::string>> out;
      for (const auto& [id, handle] : sessions->map) out.push_back(handle.launch.args);
      return out;
    };
    return p;
  };
  // The lines are built from the connector known at this call; a connector set later would leave
  // the stored scopes compared with outdated lines.
  hooks.settle_consent = [](state::RunnerState& s) { s.settings->set_agents_passed(passed_all(s.connector)); };
  if (parts.restart) {
    // The routine is made from the state when the hook runs, not when it is installed.
    hooks.spawn_auto_restart = [ex, restart = parts.restart](const state::RunnerState& s) {
      auto_restart::spawn(ex, s, auto_restart::TaskRoad{restart(s), {}});
    };
  }
  hooks.spawn_marks = [ex](const state::RunnerState& s,
                           ombrel_config_common::async::BroadcastReceiver<std::uint64_t> changes) {
    auto_restart::spawn_marks(ex, s, std::move(changes));
  };
}

}  // namespace ombrel_runner::consent
