// Session types: how the runner starts one kind of session (program,
// arguments, environment, resume and fork forms, declared parameters), the
// built-in list every runner starts with, the login shells per system, the
// placeholder substitution of every launch, and the catalog a connection is
// shown.
//
// Everything here is pure: no I/O, no locks.
//
// Placeholders are replaced only when they are a whole argument:
//   "{session_id}"  "{prior_session_id}"  "{cwd}"  "{screen_session}"
// An argument that merely contains one is passed on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/session_type_info.hpp"

namespace ombrel_runner::config {

enum class ParamKind : std::uint8_t { Host, Port, User, Screen };

// "host", "port", "user", "screen": the catalog's and the refusals' name.
std::string_view param_kind_name(ParamKind kind);

struct ParamSpec {
  std::string name;
  bool required = false;
  ParamKind kind = ParamKind::Host;
  friend bool operator==(const ParamSpec&, const ParamSpec&) = default;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct SessionTypeDef {
  std::string id;
  std::string program;
  std::vector<std::string> args;
  // Placed after the parameter arguments of a start with parameters.
  std::vector<std::string> trailing_args;
  EnvPairs env;
  std::vector<ParamSpec> params;
  std::optional<std::string> label;  // the catalog shows `id` when none
  // Present: the type can resume an earlier conversation with these.
  std::optional<std::vector<std::string>> resume_args;
  // Present: the type can fork an earlier conversation with these.
  std::optional<std::vector<std::string>> fork_args;
  std::optional<std::string> grant;  // only "ssh_terminal" is in use
  std::optional<std::string> agent;  // "claude", "codex", or none
  bool enabled = true;
  // Tri-states: none is unset.
  std::optional<bool> reattaches;      // a start attaches to a far-side session
  std::optional<bool> session_switch;  // output counts as agent activity; unset = on
  friend bool operator==(const SessionTypeDef&, const SessionTypeDef&) = default;
};

enum class ProgramKind : std::uint8_t { Agent, Shell, Other };
enum class HostOs : std::uint8_t { Linux, MacOs, Windows };

// The six rights of a client connection, in their fixed order.
struct Grants {
  bool can_set_browse_roots = false;
  bool can_system_browse = false;
  bool can_manage_types = false;
  bool can_pick_program = false;
  bool can_ssh_terminal = false;
  bool can_manage_bus = false;

  static constexpr Grants all() { return {true, true, true, true, true, true}; }
  static constexpr Grants none() { return {}; }
  friend bool operator==(const Grants&, const Grants&) = default;
};

using SessionTypeRow = ombrel_proto::SessionTypeInfo;

// claude, codex, ssh, ssh-screen, then the macOS login shells (zsh, bash,
// fish); built afresh on each call.
std::vector<SessionTypeDef> builtin_session_types();

// A login shell: `name` is both id and program; every other field default.
SessionTypeDef shell_type(std::string name, std::string label, std::vector<std::string> args);

// The three login shells of a system, in its order.
std::vector<SessionTypeDef> shells_on(HostOs os);

// The arguments with whole-argument placeholders replaced; same length and
// order. "{screen_session}" becomes "ombrel-" followed by the session id.
std::vector<std::string> substitute(const std::vector<std::string>& args, std::string_view session_id,
                                    std::string_view prior_session_id, std::string_view cwd);

// True when any of args, resume_args or fork_args contains "{session_id}" or
// "{prior_session_id}" anywhere in an argument (a substring test).
bool has_own_session_history(const SessionTypeDef& type);

// Agent for "claude" and "codex"; Shell for every shell id of any system and
// for "shell"; Other for anything else. Exact text, no path stripping.
ProgramKind program_kind(std::string_view name);

// The first type with that id decides (its agent, possibly none); without
// one, "claude" and "codex" name themselves and anything else has none.
std::optional<std::string> agent_of(const std::vector<SessionTypeDef>& types, std::string_view id);

// Copies of the types the connection may use: those without a grant, and
// those needing "ssh_terminal" when it may open ssh terminals. Disabled
// types are kept.
std::vector<SessionTypeDef> catalog_for_grants(const std::vector<SessionTypeDef>& types, const Grants& grants);

// The row of one type; none for a disabled type.
std::optional<SessionTypeRow> catalog_row(const SessionTypeDef& type);

// One row per enabled type, in order.
std::vector<SessionTypeRow> session_type_catalog(const std::vector<SessionTypeDef>& types);

}  // namespace ombrel_runner::config
