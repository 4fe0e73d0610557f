// The Claude Code plugins the runner ships, by the two names each has: the
// runner's own (also its key among the settings' plugin switches) and the one
// Claude Code knows it by; and the plugin gate's two look-ups of a plugin's
// Claude-side name in what Claude Code already has.
//
// Names are compared byte for byte, whole: no case folding, no trimming.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_runner::plugins {

struct KnownPlugin {
  std::string_view name;         // runner side
  std::string_view claude_name;  // Claude Code's side
};

inline constexpr std::array<KnownPlugin, 5> kKnownPlugins = {{
    {"attachment-marks", "ov-attach"},
    {"connector", "ov-connector"},
    {"linker", "ov-linker"},
    {"media-support", "ov-image"},
    {"updater", "ov-updater"},
}};

// The expected fingerprint of a plugin (exact, case-sensitive name), or
// none: the fingerprint of its folder as shipped with this build, generated
// from the folders when the runner is built.
std::optional<std::string_view> baked(std::string_view name);

// The Claude-side name of the plugin whose runner-side name is `name`, or none.
std::optional<std::string_view> claude_name(std::string_view name);

// The first installed name equal to the plugin's Claude-side name, or none
// (also for a plugin the table does not know).
std::optional<std::string_view> find_by_claude_name(const std::vector<std::string>& installed, std::string_view plugin);

// A file that should hold JSON but does not, with the plugin names found in it.
struct FileEntry {
  std::filesystem::path path;
  std::vector<std::string> names;
};

// The first entry naming the plugin's Claude-side name, or null.
const FileEntry* find_file_naming(const std::vector<FileEntry>& entries, std::string_view plugin);

// An agent's version: major.minor.patch.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

}  // namespace ombrel_runner::plugins

template <>
struct fmt::formatter<ombrel_runner::plugins::Version> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ombrel_runner::plugins::Version& v, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}.{}.{}", v.major, v.minor, v.patch);
  }
};
