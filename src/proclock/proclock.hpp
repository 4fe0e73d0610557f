// Process locks: named, exclusive, advisory locks on `<base>/locks/<name>.lock`,
// taken without waiting and then held until the process ends, however it
// ends. They are BSD flock locks, which belong to the open file: another open
// of the same file conflicts, also within the same process, and the lock
// never vanishes because some other descriptor of the file was closed (as
// fcntl record locks do). The lock files are opened close-on-exec, so no
// child process keeps a lock alive after its parent has gone.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace ombrel_proclock {

// `<base>/locks/<name>.lock`, every character of the name other than ASCII
// letters, digits, ".", "_" and "-" replaced by one "_".
std::filesystem::path lock_path(const std::filesystem::path& base, std::string_view name);

struct Claimed {
  std::string path;  // the lock file, as text
};
struct HeldElsewhere {};
using Attempt = std::variant<Claimed, HeldElsewhere>;

// Claims the lock for the rest of the process's life, or answers that
// another open file holds it. Errors are the operating system's.
std::expected<Attempt, std::error_code> attempt(const std::filesystem::path& base,
                                                std::string_view name);

// The lock file's path when claimed; none when held elsewhere or on any error.
std::optional<std::string> try_claim(const std::filesystem::path& base, std::string_view name);

// True when another open file holds the lock (this process's own claim
// included). Creates nothing.
bool is_claimed(const std::filesystem::path& base, std::string_view name);

}  // namespace ombrel_proclock
