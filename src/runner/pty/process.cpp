/*
 * Finds the file to execute along a colon-separated search path and turns string lists into the
 * pointer arrays exec expects.
 */
#include "runner/pty/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace ombrel_runner::pty {

std::optional<std::string> find_program(std::string_view program, const std::optional<std::string>& path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const std::string search = path ? *path : std::string("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest = search;
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // For "x" and the path "/a::/b" the candidates are "/a/x", "x" and "/b/x"; a hit on the empty
    // entry is returned as "./x".
    std::string candidate = dir.empty() ? std::string(program) : std::string(dir) + "/" + std::string(program);
    struct stat st {};
    // A directory can pass the X_OK test too, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return dir.empty() ? "./" + candidate : candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // Points into the strings themselves; changing the vector or a string afterwards can leave the
  // pointers dangling.
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace ombrel_runner::pty
