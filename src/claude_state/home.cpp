/*
 * Finds the configuration folder from the environment, falling back on the user database; nothing
 * is cached, so a changed variable shows at the next call.
 */
#include "claude_state/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ombrel_claude_state {

std::optional<std::filesystem::path> user_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles up to 1 MiB. The strings in pw point
  // into buf, hence the path is built before returning.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found && found->pw_dir && *found->pw_dir) return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

ClaudeHome ClaudeHome::from_env() {
  if (const char* d = std::getenv("CLAUDE_CONFIG_DIR"); d && *d) return {std::filesystem::path(d)};
  if (auto h = user_home()) return {*h / ".claude"};
  return {std::filesystem::path(".claude")};
}

}  // namespace ombrel_claude_state
