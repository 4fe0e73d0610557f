/*
 * Answers look-ups by exact plugin name without touching the disk. The two searches in what Claude
 * Code has first turn the runner-side name into the Claude-side one through claude_name(), so
 * "linker" is sought as "ov-linker". Their results point into the caller's vector and stay valid
 * only while it lives unchanged.
 */
#include "runner/plugins/known.hpp"

#include "baked_prints.hpp"  // generated beside the build

namespace ombrel_runner::plugins {

// This list stands apart from kKnownPlugins: a new plugin needs a line here and a row there.
std::optional<std::string_view> baked(std::string_view name) {
  if (name == "attachment-marks") return shipped::kAttachmentMarks;
  if (name == "connector") return shipped::kConnector;
  if (name == "linker") return shipped::kLinker;
  if (name == "media-support") return shipped::kMediaSupport;
  if (name == "updater") return shipped::kUpdater;
  return std::nullopt;
}

std::optional<std::string_view> claude_name(std::string_view name) {
  for (const auto& row : kKnownPlugins)
    if (row.name == name) return row.claude_name;
  return std::nullopt;
}

std::optional<std::string_view> find_by_claude_name(const std::vector<std::string>& installed,
                                                    std::string_view plugin) {
  const auto wanted = claude_name(plugin);
  if (!wanted) return std::nullopt;
  for (const auto& name : installed)
    if (name == *wanted) return std::string_view(name);
  return std::nullopt;
}

const FileEntry* find_file_naming(const std::vector<FileEntry>& entries, std::string_view plugin) {
  const auto wanted = claude_name(plugin);
  if (!wanted) return nullptr;
  for (const auto& entry : entries)
    for (const auto& name : entry.names)
      if (name == *wanted) return &entry;
  return nullptr;
}

}  // namespace ombrel_runner::plugins
