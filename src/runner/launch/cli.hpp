// What the runner needs before and around its start: finding a program on
// the search path, putting the usual install folders of agent programs on
// the desktop process's search path, this edition's start configuration,
// and the two settings of a runner configuration file that the removal of
// agent files reads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/launch/config.hpp"

namespace ombrel_runner::cli {

// The path of a program, or none. A name holding "/" or "\" is taken as
// given (relative to the current folder) and must name a regular file;
// otherwise each PATH entry in order (an empty entry is the current folder),
// the first joined path naming a regular file (links followed) is returned as
// joined. Execute permission is not checked.
std::optional<std::string> resolve_program(std::string_view name);

// Puts /opt/homebrew/bin, /usr/local/bin, /opt/local/bin, $HOME/.local/bin
// and $HOME/bin, those that exist as folders and are not on PATH yet
// (compared component by component), in front of PATH. Changes the process
// environment: call once at start, before other threads exist.
void ensure_agent_path();

// The runner's start configuration.
struct Resolved {
  std::vector<config::SessionTypeDef> session_types;
  std::vector<std::filesystem::path> browse_roots;
  std::optional<std::filesystem::path> default_cwd;
  std::optional<std::filesystem::path> program_path;
  std::optional<std::filesystem::path> transfer_root;  // none: the default folder
  std::uint64_t monitor_period_ms = 2000;
  config::Grants local_grants;
  config::Grants remote_grants;
  bool transfer = true;
  bool bus_offered = false;
  bool take_over = false;

  // The built-in types whose program is found, then the login shell
  // "shell" ($SHELL, else bash, with -il); the home folder as the only
  // browse root; all rights for local connections, none for remote ones.
  static Resolved for_ardu();
};

// What the removal of agent files reads of runner.toml.
struct Only {
  std::optional<std::string> claude_config_dir;
  bool bus = true;
  friend bool operator==(const Only&, const Only&) = default;
};

// A missing file gives the defaults; otherwise "{path} cannot be read:
// {cause}" or "{path} does not parse".
std::expected<Only, std::string> uninstall_settings(const std::filesystem::path& path);

}  // namespace ombrel_runner::cli
