// Claude Code's configuration folder.
#pragma once

#include <filesystem>
#include <optional>

namespace ombrel_claude_state {

// The user's home folder: `HOME` when set and not empty, else the home
// folder of the real user's entry in the user database, else nothing.
std::optional<std::filesystem::path> user_home();

struct ClaudeHome {
  std::filesystem::path dir;

  // `CLAUDE_CONFIG_DIR` taken as it stands when set and not empty, else
  // ".claude" under the user's home, else the relative ".claude". The
  // folder is not looked at.
  static ClaudeHome from_env();
};

}  // namespace ombrel_claude_state
