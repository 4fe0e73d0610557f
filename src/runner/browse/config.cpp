/*
 * Turns configured folder texts into canonical roots and a default folder, and checks requested
 * folders against those roots. Both sides pass through real_path first, because the prefix test
 * compares plain text and would be misled by links or dot-dot parts. Problems in the configuration
 * become warnings, while problems in a request become a BrowseError.
 */
#include "runner/browse/config.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "runner/browse/path_tests.hpp"

namespace ombrel_runner::browse {

namespace fs = std::filesystem;

namespace {

bool denied(int err) { return err == EACCES || err == EPERM; }

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The canonical path, or the errno of the failure.
std::expected<fs::path, int> real_path(std::string_view path) {
  // realpath stops at the first NUL, so a text with one inside would be resolved as its shorter
  // beginning. The copy also supplies the ending NUL that a string_view may lack.
  const std::string text(path);
  if (text.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(errno);
  return fs::path(real.get());
}

}  // namespace

std::expected<fs::path, BrowseError> canonical(std::string_view path) {
  auto real = real_path(path);
  if (real) return std::move(*real);
  if (real.error() == ENOENT) return std::unexpected(BrowseError::NotFound);
  if (denied(real.error())) return std::unexpected(BrowseError::Blocked);
  return std::unexpected(BrowseError::CannotAccess);
}

bool lies_under(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  if (p == r) return true;
  // For the root "/" the last test would look at p[1], which is "e" in /etc, and refuse it.
  if (r == "/") return p.starts_with('/');
  // With root /a/b the index is 4: /a/bc has "c" there and fails, /a/b/c has "/" and passes. The
  // size test keeps the index inside p.
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

bool lies_under_any(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const auto& r : roots)
    if (lies_under(path, r)) return true;
  return false;
}

BrowseConfig BrowseConfig::from_raw(const std::vector<std::string>& roots,
                                    const std::optional<std::string>& default_cwd) {
  BrowseConfig config;
  for (const auto& raw : roots) {
    auto real = real_path(raw);
    if (!real) {
      config.warnings.push_back(denied(real.error()) ? fmt::format("allowed_root ignored (refused by the OS): {}", raw)
                                                     : fmt::format("allowed_root ignored (not a directory): {}", raw));
      continue;
    }
    if (!is_folder(*real)) {
      config.warnings.push_back(fmt::format("allowed_root ignored (not a directory): {}", raw));
      continue;
    }
    // A folder can be examined without the right to list it, so opening is tried too. An
    // unreadable root is kept, with a warning.
    if (DIR* probe = ::opendir(real->c_str())) {
      ::closedir(probe);
    } else if (denied(errno)) {
      config.warnings.push_back(
          fmt::format("allowed_root is not readable — {}: {}", kFullDiskAccessHint, real->native()));
    }
    config.roots.push_back(std::move(*real));
  }
  // Needs the finished roots. lies_under_any is false for an empty list, hence the separate test
  // that accepts any folder then.
  if (default_cwd) {
    auto real = real_path(*default_cwd);
    if (!real) {
      config.warnings.push_back(fmt::format("default_cwd ignored (not found): {}", *default_cwd));
    } else if (is_folder(*real) && (config.roots.empty() || lies_under_any(*real, config.roots))) {
      config.default_cwd = std::move(*real);
    } else {
      config.warnings.push_back(fmt::format("default_cwd ignored (outside allowed_roots): {}", *default_cwd));
    }
  }
  return config;
}

std::expected<fs::path, BrowseError> resolve_within_sandbox(std::string_view path, const BrowseConfig& config) {
  if (config.roots.empty()) return std::unexpected(BrowseError::NotEnabled);
  if (has_dangerous_prefix(path)) return std::unexpected(BrowseError::OutsideRoots);
  // realpath would resolve a relative path against the process's working folder.
  if (path.empty() || path.front() != '/') return std::unexpected(BrowseError::NotAbsolute);
  auto real = canonical(path);
  if (!real) return real;
  if (!is_folder(*real)) return std::unexpected(BrowseError::NotADirectory);
  // Judged on the resolved path: with root /a/b, a request for /a/b/../x has become /a/x and is
  // refused.
  if (!lies_under_any(*real, config.roots)) return std::unexpected(BrowseError::OutsideRoots);
  return real;
}

}  // namespace ombrel_runner::browse
