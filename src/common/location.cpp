/*
 * Works out from an executable's path whether the installation around it can be written to. The
 * path's shape is tried first as a bundle, then as an install root. A bundle is judged by
 * site_facts, which joins the statvfs flags with the matching mount table entry, and site_of turns
 * those facts into a kind; an install root needs only the flags. Whatever cannot be examined ends
 * as Unknown, not as an error.
 */
#include "common/location.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace ombrel_config_common::location {

namespace fs = std::filesystem;

namespace {

struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// The mount table escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string_view::npos) {
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mount that holds `path` (canonical): the longest mount point at or
// above it, the later of two equal ones (it lies on top).
std::optional<MountEntry> mount_of(const fs::path& path) {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return std::nullopt;
  std::optional<MountEntry> best;
  std::size_t best_depth = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    // A varying number of optional fields precedes the "-", so the type and source are located
    // from it, while the mount point is fixed as the fifth field.
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 3) continue;
    // Unescaping has to follow the split into words, or a blank inside a mount point would break
    // the field in two.
    MountEntry entry{unescape_octal(f[4]), unescape_octal(*(dash + 1)), unescape_octal(*(dash + 2))};
    if (!paths::is_under(path, entry.mount_point)) continue;
    const auto depth = paths::lexical_components(entry.mount_point)->size();
    if (!best || depth >= best_depth) {
      best = std::move(entry);
      best_depth = depth;
    }
  }
  return best;
}

}  // namespace

// Looks only at the names in the path, never at the disk: /Apps/X.app/Contents/MacOS/x gives
// /Apps/X.app.
std::optional<fs::path> bundle_from_executable(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  if (macos.filename() != "MacOS") return std::nullopt;
  const fs::path contents = macos.parent_path();
  if (contents.filename() != "Contents") return std::nullopt;
  return contents.parent_path();
}

std::optional<fs::path> install_root_from_executable(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  const fs::path root = bin.parent_path();
  // A relative "bin/run" leaves no folder name above bin, so there is nothing to look in for the
  // marker.
  if (root.empty()) return std::nullopt;
  struct stat st {};
  // lstat: a link named like the marker does not make a root.
  if (::lstat((root / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return root;
}

std::optional<SiteFacts> site_facts(const fs::path& folder) {
  // c_str() would end at the embedded NUL, and the system calls would examine a different, shorter
  // path.
  if (folder.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  std::error_code ec;
  // Mount points are listed as resolved paths, so links in the folder's path must be followed
  // before comparing.
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const auto mount = mount_of(canonical);
  if (!mount) return std::nullopt;

  SiteFacts facts;
  facts.fs_type = lossy_utf8(mount->fs_type);
  facts.read_only = (vfs.f_flag & ST_RDONLY) != 0;
  const std::string& from = mount->source;
  struct stat st {};
  // Many sources are not paths at all, such as "tmpfs", hence the test for a leading slash. The
  // raw name is examined on disk and converted to UTF-8 only afterwards.
  if (!from.empty() && from.front() == '/' && !from.starts_with("/dev/") &&
      ::stat(from.c_str(), &st) == 0) {
    facts.mount_from = lossy_utf8(from);
  }
  return facts;
}

InstallSite site_of(const std::optional<SiteFacts>& facts) {
  using Kind = InstallSite::Kind;
  if (!facts) return {Kind::Unknown, std::nullopt};
  // Tested before the type, so a writable "nullfs" mount counts as Writable, not Translocated.
  if (!facts->read_only) return {Kind::Writable, std::nullopt};
  if (facts->fs_type == "nullfs") return {Kind::Translocated, facts->mount_from};
  return {Kind::ReadOnly, std::nullopt};
}

InstallSite install_site(const fs::path& executable) {
  // The bundle shape settles the matter: if its facts cannot be read the answer is Unknown, and
  // the install root is not tried.
  if (const auto bundle = bundle_from_executable(executable)) return site_of(site_facts(*bundle));
  const auto root = install_root_from_executable(executable);
  if (!root) return {InstallSite::Kind::Unknown, std::nullopt};
  // Linux knows no translocation, so the read-only flag alone decides and
  // the mount table is not read (the update state asks on every change).
  struct statvfs vfs {};
  if (::statvfs(root->c_str(), &vfs) != 0) return {InstallSite::Kind::Unknown, std::nullopt};
  return {(vfs.f_flag & ST_RDONLY) != 0 ? InstallSite::Kind::ReadOnly : InstallSite::Kind::Writable, std::nullopt};
}

}  // namespace ombrel_config_common::location
