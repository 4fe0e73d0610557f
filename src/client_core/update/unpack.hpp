// Unpacking a verified update package (.tar.gz) with libarchive into a new
// folder beside the install root, and checking the tree before it replaces
// the running copy. Only regular files and folders are taken; paths may not
// climb out or start at "/"; links, devices and set-id files refuse the
// whole package; modes become 0755 or 0644; at most 1 GiB unpacked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace ombrel_client_core::update {

inline constexpr std::uint64_t kMaxUnpacked = std::uint64_t{1} << 30;

// `dest` must not exist; it is created (0755). On failure it is removed.
std::expected<void, std::string> unpack(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                        std::uint64_t max_unpacked = kMaxUnpacked);

// The tree holds an executable regular file bin/ombrel-ardu and the marker.
std::expected<void, std::string> check_tree(const std::filesystem::path& root);

// Puts `fresh` in the place of `root`: `root` → `<root>.old-<pid>`, then
// `fresh` → `root`; when the second rename fails the first is undone.
using RenameFn = std::function<int(const char*, const char*)>;
std::expected<void, std::string> swap_in(const std::filesystem::path& root, const std::filesystem::path& fresh,
                                         const RenameFn& rename_fn = nullptr);

// Removes `<root>.old-*` and `<root>.new-*` folders that earlier installs
// left beside the root (the names this code makes, nothing else).
void remove_leftovers(const std::filesystem::path& root);

}  // namespace ombrel_client_core::update
