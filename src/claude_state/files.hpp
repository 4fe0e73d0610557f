// File access of the readers: metadata, whole small files, byte ranges.
//
// Every read opens the file without blocking and reads only regular files,
// so a FIFO or a device that carries a reader's file name reads as absent
// instead of hanging the blocking pool.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ombrel_claude_state::files {

// A modification time: whole seconds and nanoseconds since the epoch.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;

  // Milliseconds since the epoch, rounded down; nothing before the epoch.
  std::optional<std::int64_t> ms_since_epoch() const;
};

struct FileMeta {
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
  bool regular = false;
  bool directory = false;
};

// Metadata, links followed; nothing when it cannot be read.
std::optional<FileMeta> stat(const std::filesystem::path& p);

// The whole file in one read. Nothing when it cannot be opened or read, is
// not a regular file, or is larger than `cap` bytes.
std::optional<std::string> read_whole(const std::filesystem::path& p,
                                      std::uint64_t cap = UINT64_MAX);

// From byte `offset` to the end of the file, at most `max_len` bytes.
// Nothing when the file cannot be opened, positioned or read, or is not a
// regular file.
std::optional<std::string> read_range(const std::filesystem::path& p, std::uint64_t offset,
                                      std::uint64_t max_len = UINT64_MAX);

// The first line, its line feed included (the whole file when it has none),
// however long it is. Nothing when the file cannot be opened or read, or is
// not a regular file.
std::optional<std::string> read_first_line(const std::filesystem::path& p);

// Calls `fn(line)` for each line of a whole file, as `text::Lines` splits
// them, each line lossily decoded. The file is read in pieces through one
// reused buffer rather than into one large block. False when the file cannot
// be opened or read, or is not a regular file (lines already given stand).
bool for_each_line(const std::filesystem::path& p, const std::function<void(std::string_view)>& fn);

// 1 MiB: the cap for instance records and job states.
inline constexpr std::uint64_t kSmallFileCap = 1u << 20;

}  // namespace ombrel_claude_state::files
