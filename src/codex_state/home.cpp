/*
 * Settles the Codex folder by trying three sources in turn and returning at the first that gives a
 * path.
 */
#include "codex_state/home.hpp"

#include <cstdlib>

#include "claude_state/home.hpp"

namespace ombrel_codex_state {

CodexHome CodexHome::from_env() {
  if (const char* d = std::getenv("CODEX_HOME"); d && *d) return {std::filesystem::path(d)};
  if (auto h = ombrel_claude_state::user_home()) return {*h / ".codex"};
  return {std::filesystem::path(".codex")};
}

}  // namespace ombrel_codex_state
