// Versioned settings changes: every change of `runner-settings.json` that a
// client asks for goes through `commit_settings`, one writer at a time:
//
//   1 wait for the writer permit (first come, first served)
//   2 the file is known to be corrupt          -> refused
//   3 the client's base version is not live    -> "settings changed (version N); refetch and retry"
//   4 read the file again; it does not read    -> marked corrupt, refused
//   5 its version is not the live one          -> the file's contents go live and every client
//                                                 is told (notice 0), refused
//   6 apply the change (it may refuse)
//   7 write live + 1
//   8-10 rebuild the effective settings, log their warnings, publish the
//        session types, then the browse configuration, then the rest
//   11 give the permit back
//
// A committed change is answered with the whole runner_settings reply (the
// request's id), then announced on the runtime's `changed` broadcast with
// the connection's number, so every other connection pushes its own with id 0.
// A refusal is an error reply with the text as it stands; it never moves the
// version, except that step 5 takes over the file's.
//
// The connection's rights are tested by its dispatcher before a handler
// runs; these handlers assume them. Handlers take their requests by value
// (they may run on after the caller's objects are gone); the asker must
// outlive the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/reply.hpp"
#include "proto/request.hpp"
#include "runner/bus/rules/rules.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/ws/sessions_reply.hpp"
#include "runner/ws/requests/verify_program.hpp"

namespace ombrel_runner::ws::conn {

using TypesCell = runner_settings::Cell<std::vector<config::SessionTypeDef>>;
using BrowseCell = runner_settings::Cell<browse::BrowseConfig>;

// The runner side of a settings change: the runtime and the runner state's
// two cells of effective settings.
struct SettingsPlace {
  runner_settings::SettingsRuntime& runtime;
  TypesCell& types;
  BrowseCell& browse;
};

// The connection a settings request came from.
struct SettingsAsker {
  std::uint64_t conn_no = 0;
  Outbound& out;
  bool local = true;
  // This connection's runner_settings reply for a request id.
  std::function<ombrel_proto::Reply(std::uint64_t id)> settings_reply;
  // The connection's rights. The dispatcher tests the one right each request
  // needs; the handlers test the further ones that depend on the request's
  // content (program arguments need the right to pick programs; program
  // types are added from local connections only).
  config::Grants grants{};
};

// A change of the file's contents: nothing, or why it is refused.
using Change = std::function<std::optional<std::string>(runner_settings::SettingsSidecar&)>;

inline constexpr std::string_view kCorrupt = "runner-settings.json is corrupt — mutations refused until it is fixed";
inline constexpr std::string_view kBecameUnreadable = "runner-settings.json became unreadable — mutation refused";

// Without a base version the version check (step 3) is skipped.
boost::asio::awaitable<std::optional<std::string>> commit_settings(SettingsPlace place,
                                                                   std::optional<std::uint64_t> base_version,
                                                                   Change change);

// Rebuilds and publishes from file contents (steps 8 to 10, and the
// reload of a refusal at step 5), warnings logged under `target`.
void publish_settings(SettingsPlace place, const runner_settings::SettingsSidecar& sidecar, std::string_view target);

// Queues this connection's runner_settings reply; a closed queue drops it.
boost::asio::awaitable<void> send_runner_settings(SettingsAsker& asker, std::uint64_t id);

// Runs the change and answers; true when committed.
boost::asio::awaitable<bool> commit_and_answer(SettingsAsker& asker, SettingsPlace place, std::uint64_t id,
                                               std::optional<std::uint64_t> base_version, Change change);

// The bus's rule insertion: adds or replaces one rule, or says why not.
using SetRule = std::function<std::optional<std::string>(std::vector<runner_settings::BusRule>& rules,
                                                         const ombrel_proto::BusRuleInput& input,
                                                         std::uint64_t now_ms)>;

// The five single-value changes. bus_rule_set stores rules by the bus's own
// rule grammar unless a caller hands in another insertion.
boost::asio::awaitable<bool> bus_rule_set(SettingsAsker& asker, SettingsPlace place,
                                          ombrel_proto::Request::BusRuleSet request,
                                          SetRule set_rule = &bus::rules::set_rule);
boost::asio::awaitable<bool> bus_rule_remove(SettingsAsker& asker, SettingsPlace place,
                                             ombrel_proto::Request::BusRuleRemove request);
boost::asio::awaitable<bool> bus_gates_set(SettingsAsker& asker, SettingsPlace place,
                                           ombrel_proto::Request::BusGatesSet request);
boost::asio::awaitable<bool> bus_mail_set(SettingsAsker& asker, SettingsPlace place,
                                          ombrel_proto::Request::BusMailSet request);
boost::asio::awaitable<bool> set_browse_roots(SettingsAsker& asker, SettingsPlace place,
                                              ombrel_proto::Request::SetBrowseRoots request);

// --- plugin and agent-consent switches ---------------------------------------

boost::asio::awaitable<bool> set_plugin_enabled(SettingsAsker& asker, SettingsPlace place,
                                                ombrel_proto::Request::SetPluginEnabled request);

// What the dispatcher prepares for set_agent_connected.
struct AgentConsentPrep {
  std::optional<std::string> expected_scope;  // none: not offered on this runner
  std::string text_version;                   // cleaned
  std::string giver;                          // "<client>, local" or "<client>, remote"
};
AgentConsentPrep prepare_agent_consent(const runner_settings::SettingsRuntime& runtime,
                                       const ombrel_proto::Request::SetAgentConnected& request, bool local);
boost::asio::awaitable<bool> set_agent_connected(SettingsAsker& asker, SettingsPlace place,
                                                 ombrel_proto::Request::SetAgentConnected request,
                                                 AgentConsentPrep prep);

// --- session-type changes ------------------------------------------------------

inline constexpr std::string_view kInvalidTypeId = "invalid session type id (allowed: A-Za-z0-9_-)";

// The type id trimmed of white space, when it is non-empty ASCII letters,
// digits, "_" and "-"; none otherwise.
std::optional<std::string> valid_type_id(std::string_view raw);

std::set<std::string> base_type_ids(const runner_settings::SettingsRuntime& runtime);
std::set<std::string> known_type_ids(const TypesCell& types, const runner_settings::SettingsRuntime& runtime);

// The upsert of one overlay entry; nothing or a refusal text.
std::optional<std::string> apply_upsert(std::vector<runner_settings::SessionTypeOverlay>& entries,
                                        const ombrel_proto::SessionTypeInput& def,
                                        const std::set<std::string>& known);

// `type_id` trimmed and tested, `program` verified, by the dispatcher.
// Refused with the admin text on a connection that is not local.
boost::asio::awaitable<bool> add_program_type(SettingsAsker& asker, SettingsPlace place, std::uint64_t id,
                                              std::uint64_t base_version, std::string type_id,
                                              std::string program, std::vector<std::string> args,
                                              std::optional<std::string> label);
// A `def` with `args` or `resume_args` also needs `can_pick_program`.
boost::asio::awaitable<bool> upsert_session_type(SettingsAsker& asker, SettingsPlace place,
                                                 ombrel_proto::Request::UpsertSessionType request,
                                                 std::set<std::string> known);
boost::asio::awaitable<bool> set_session_type_enabled(SettingsAsker& asker, SettingsPlace place,
                                                      ombrel_proto::Request::SetSessionTypeEnabled request,
                                                      std::set<std::string> known);
boost::asio::awaitable<bool> remove_session_type(SettingsAsker& asker, SettingsPlace place,
                                                 ombrel_proto::Request::RemoveSessionType request,
                                                 std::set<std::string> base);

// --- the desktop's own addition of a program type ----------------------------

inline constexpr std::string_view kCorruptFixFirst = "runner-settings.json is corrupt — fix or remove it first";

// Adds (or points an existing entry at) a program the user picked on the
// desktop, outside the request path: writes the live version + 1 without
// comparing it with the file's, publishes, and announces the change with 0,
// so every connection pushes its settings. Nothing or the refusal text.
boost::asio::awaitable<std::optional<std::string>> add_custom_type(SettingsPlace place, std::string id,
                                                                   std::optional<std::string> label,
                                                                   std::vector<std::string> args,
                                                                   std::string program);

}  // namespace ombrel_runner::ws::conn
