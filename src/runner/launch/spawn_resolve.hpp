// Launch resolution: turning a spawn, spawn with parameters, resume or fork
// into the exact program, arguments, environment and working folder of the
// child, or into a refusal whose text goes back to the client unchanged.
//
// The resolvers hold no state and take no locks. `validate_cwd` (and so every
// resolver) asks the file system for the canonical working folder: callers on
// the asynchronous runtime run them on the blocking pool, so that a hung
// mount never freezes a runtime thread. Build the job in a local first:
//
//   auto job = [&] { return resolve_spawn(types, id, cwd, def, fresh); };
//   auto resolved = co_await pool.run(std::move(job));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/launch/config.hpp"
#include "runner/launch/denied.hpp"

namespace ombrel_runner::spawn_resolve {

using config::SessionTypeDef;
using Params = std::vector<std::pair<std::string, std::string>>;

struct Launch {
  std::string program;
  std::vector<std::string> args;
  config::EnvPairs env;
  std::optional<std::filesystem::path> cwd;  // canonical; none when none was named
  std::optional<std::string> conversation_id;
  std::optional<std::string> agent;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool session_switch = true;
  bool keeps_history = false;
  bool pictures = false;  // set by the start routine, never here
  friend bool operator==(const Launch&, const Launch&) = default;
};

// Non-empty; first an ASCII letter or digit, then letters, digits, "-", "."
// or "_". No length limit.
bool valid_session_id(std::string_view id);

// None for none; else the canonical folder (links resolved) or a refusal
// carrying the text as sent.
std::expected<std::optional<std::filesystem::path>, SpawnDenied> validate_cwd(const std::optional<std::string>& cwd);

// Every declared parameter once, in declaration order, with its value.
using CheckedParams = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::expected<CheckedParams, ParamDenied> check_params(const SessionTypeDef& type, const Params& given);

struct Spawned {
  Launch launch;
  std::optional<std::string> resume_key;
};

struct SpawnedWithParams {
  Launch launch;
  std::string label;  // user@host:port, or empty without a host
  Params params;      // the given values, declaration order, none dropped
  std::optional<std::string> resume_key;
};

// `default_cwd` is used only when no cwd was asked for (the effective
// default folder, when it is valid UTF-8).
std::expected<Spawned, SpawnDenied> resolve_spawn(const std::vector<SessionTypeDef>& types, std::string_view type_id,
                                                  const std::optional<std::string>& cwd,
                                                  const std::optional<std::string>& default_cwd,
                                                  std::string_view session_id);

std::expected<SpawnedWithParams, SpawnDenied> resolve_spawn_with_params(
    const std::vector<SessionTypeDef>& types, std::string_view type_id, const std::optional<std::string>& cwd,
    const std::optional<std::string>& default_cwd, std::string_view session_id, const Params& given);

// Resume checks the folder before the prior id.
std::expected<Launch, SpawnDenied> resolve_resume(const std::vector<SessionTypeDef>& types, std::string_view type_id,
                                                  std::string_view prior, const std::string& cwd);

// Fork checks the prior id before the folder.
std::expected<Launch, SpawnDenied> resolve_fork(const std::vector<SessionTypeDef>& types, std::string_view type_id,
                                                std::string_view prior, std::string_view session_id,
                                                const std::string& cwd);

}  // namespace ombrel_runner::spawn_resolve
