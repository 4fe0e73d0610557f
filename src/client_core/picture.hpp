// Pictures the page opens outside the app: a PNG handed over as base64 is
// checked, kept in the pictures folder of the app's cache folder under the
// SHA-1 of its bytes ("<40 hex>.png"), and opened with the desktop's viewer
// for PNG files (xdg-open, with the path as its one argument, never through
// a shell). A picture stays until a prune finds it untouched for more than a
// day; opening it again refreshes its modification time.
//
// The cache folder is `$XDG_CACHE_HOME/ombrel-vask` (an absolute path), else
// `~/.cache/ombrel-vask`. An existing picture file is touched only when it is
// a regular file (never through a symbolic link); a new one is created
// exclusively, mode 0600.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_client_core::picture {

// The padded base64 length of 64 MiB.
inline constexpr std::size_t kMaxBase64Chars = 89'478'488;
// A picture untouched for longer than this is removed; exactly this is kept.
inline constexpr std::chrono::seconds kMaxAge{86'400};
inline constexpr std::string_view kAppFolder = "ombrel-vask";

// The app's cache folder, or why there is none.
std::expected<std::filesystem::path, std::string> cache_dir();
// `<cache folder>/pictures`.
std::expected<std::filesystem::path, std::string> pictures_dir();

// The IPC command `open_picture` (argument `png`, the base64 text). Returns
// when the viewer's launcher has ended. Failures: "the picture is too
// large", "not base64: {}", "not a PNG", "no cache folder: {}", "{path}:
// {error}" for the folder or the file, and the launcher's own failure.
std::expected<void, std::string> open_picture(std::string_view png_base64);

// Steps 1–8 of an open without the launch: checks, stores or touches the
// file, and gives its path.
std::expected<std::filesystem::path, std::string> store_picture(std::string_view png_base64,
                                                                std::chrono::system_clock::time_point now);

// Removes the stale pictures of `folder` judged against `now`: entries named
// 40 hex digits (either case) and ".png" whose own modification time (links
// not followed) lies more than a day before `now`. Later times are kept.
// Every failure is ignored.
void prune(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// Once at start: prunes the pictures folder on a thread of its own and
// returns at once. Creates nothing.
void clean_at_start();

}  // namespace ombrel_client_core::picture
