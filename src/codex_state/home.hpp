// The Codex CLI's home folder.
#pragma once

#include <filesystem>

namespace ombrel_codex_state {

struct CodexHome {
  std::filesystem::path dir;

  // `CODEX_HOME` taken as it stands when set and not empty, else ".codex"
  // under the user's home, else the relative ".codex". The folder is not
  // looked at.
  static CodexHome from_env();
};

}  // namespace ombrel_codex_state
