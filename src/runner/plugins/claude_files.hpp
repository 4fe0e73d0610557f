// What the plugin gate reads of Claude Code's own files: its config folder
// for a session, whether managed settings forbid plugins given on the
// command line, and which plugins Claude Code already has (installed, or
// switched on in a settings file), plus settings files that are not JSON
// but name one of the runner's plugins.
//
// These files are Claude Code's: they are only read, leniently (comments
// and trailing commas allowed) and bounded (regular files of at most 1 MiB,
// opened without blocking, so a FIFO in a file's place never hangs a
// worker). A file that exists and cannot be read is reported, not skipped.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/plugins/known.hpp"

namespace ombrel_runner::plugins::claude_files {

inline constexpr std::size_t kMaxBytes = 1048576;

using Env = std::vector<std::pair<std::string, std::string>>;

struct Absent {};
struct Unreadable {
  std::filesystem::path path;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
using JsonFile = std::variant<Absent, Unreadable, nlohmann::json>;

struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Forbidden {
  std::string text;  // "<key> in <file>"
  friend bool operator==(const Forbidden&, const Forbidden&) = default;
};
using Forbidding = std::variant<Nothing, Forbidden, Unreadable>;

struct Installed {
  std::vector<std::string> names;   // sorted by bytes, each once
  std::vector<FileEntry> not_json;  // settings files that are not JSON, with the search names found
};
using InstalledResult = std::variant<Unreadable, Installed>;

// The file's bytes: a regular file of at most 1 MiB, opened without blocking.
std::expected<std::string, std::error_code> read_small(const std::filesystem::path& path);
// JSON with a byte-order mark, comments and trailing commas allowed; none
// when it is not JSON even so (or not UTF-8).
std::optional<nlohmann::json> lenient_json(std::string_view bytes);
JsonFile read_json(const std::filesystem::path& path);
// The folder's entries as full paths, sorted; an empty list when the folder
// does not exist; unreadable otherwise.
std::expected<std::vector<std::filesystem::path>, Unreadable> entries_sorted(const std::filesystem::path& dir);
// The part of a plugin key before its first "@".
std::string plugin_of_key(std::string_view key);

std::filesystem::path config_dir(const Env& env, const std::optional<std::string>& fallback,
                                 const std::filesystem::path& home);
Forbidding forbidding(const std::filesystem::path& managed_dir);
std::vector<std::filesystem::path> settings_files(const std::filesystem::path& config,
                                                  const std::optional<std::filesystem::path>& project);
InstalledResult installed(const std::filesystem::path& config, const std::optional<std::filesystem::path>& project,
                          const std::vector<std::string>& search);

}  // namespace ombrel_runner::plugins::claude_files
