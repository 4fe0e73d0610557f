/*
 * Finds the helper program beside the running executable and builds a child's PATH with that
 * folder in front. The process-wide switch is read at each lookup, so turning it off makes
 * with_helper_on_path return none from then on.
 */
#include "runner/agent_message/agent_message.hpp"

#include <atomic>
#include <system_error>

namespace ombrel_runner::agent_message {
namespace fs = std::filesystem;

namespace {
// Relaxed order is enough because the flag stands alone: no other data is published through it.
std::atomic<bool> g_helper_switch{true};
}

void set_helper_switch(bool on) { g_helper_switch.store(on, std::memory_order_relaxed); }
bool helper_switch() { return g_helper_switch.load(std::memory_order_relaxed); }

std::optional<fs::path> helper_path() {
  if (!helper_switch()) return std::nullopt;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  fs::path helper = exe.parent_path() / "ombrel-bus";
  if (!fs::is_regular_file(helper, ec)) return std::nullopt;  // follows links
  return helper;
}

std::string helper_first(const fs::path& folder, const std::optional<std::string>& path) {
  std::string out = folder.string();
  // With no PATH given, the folder stands alone, without a colon that would add an empty entry.
  if (!path) return out;
  const fs::path normal = folder.lexically_normal();
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // Compared as paths, so "/opt/x/" and "/opt/x" are the same folder.
    bool same = !entry.empty() && fs::path(entry).lexically_normal() == normal;
    if (!same && !entry.empty()) {
      // lexically_normal keeps a trailing slash, so it is trimmed on both sides; a lone "/" stays.
      // With folder /opt/x, "/usr/bin:/opt/x/:/bin" becomes "/opt/x:/usr/bin:/bin".
      auto a = fs::path(entry).lexically_normal().string();
      auto b = normal.string();
      while (a.size() > 1 && a.back() == '/') a.pop_back();
      while (b.size() > 1 && b.back() == '/') b.pop_back();
      same = a == b;
    }
    if (!same) {
      out += ':';
      out += entry;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::string> with_helper_on_path(const std::optional<std::string>& path) {
  auto helper = helper_path();
  if (!helper) return std::nullopt;
  return helper_first(helper->parent_path(), path);
}

}  // namespace ombrel_runner::agent_message
