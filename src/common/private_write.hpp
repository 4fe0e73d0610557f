// Writes of private files (keys, credentials, registries, settings): a reader
// sees the whole old file or the whole new one, and no other account can read
// the file at any moment, not even while it is written.
//
// Unlike a plain temp-and-rename, the data is flushed to the disk before the
// rename and the folder after it, so a power cut never leaves an empty key
// file behind the name of a good one.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ombrel_config_common::paths {

// Replaces `target` with `bytes` through a temporary sibling
// `<target>.tmp<pid>.<counter>` created exclusively with mode 0600 (16 names
// tried), flushed, then renamed over the target. Creates no folder. Errors
// are the operating system's, without the path.
std::expected<void, std::error_code> write_secure_atomic(const std::filesystem::path& target,
                                                         std::string_view bytes);

// The same write, telling a failure's step: the temporary file it concerned
// and whether the write of that file or the rename over the target failed,
// for callers whose messages name the one or the other.
struct AtomicWriteFailure {
  std::error_code error;
  std::filesystem::path temporary;
  bool at_rename = false;
};
std::expected<void, AtomicWriteFailure> write_secure_atomic_reported(
    const std::filesystem::path& target, std::string_view bytes);

// Removes what writes of `target` left behind when their process was killed
// between creating the temporary sibling and renaming it: every regular file
// `<target>.tmp<pid>.<counter>` whose process is gone, and those of this
// process (call it while no write of `target` by this process is under way).
// A temporary of a live process stays. Gives how many were removed; failures
// are skipped.
std::size_t remove_leftover_temporaries(const std::filesystem::path& target);

// Writes one private file (mode 0600 when created) and flushes it to the
// disk. Exclusive: fails when anything exists at the path, a symbolic link
// included, and removes the file again when a write fails. Not exclusive:
// creates or truncates (an existing file keeps its mode and owner).
std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                    std::string_view bytes, bool exclusive);

// The shared secret the user may place in the state root as `secret`,
// trimmed of white space; none when missing, unreadable, not UTF-8 or blank.
// Never written by the system.
std::optional<std::string> shared_secret_existing();

}  // namespace ombrel_config_common::paths
