// How the bus starts the Codex program it found, and whether a message fits
// its command line. A program found as a batch file ("bat", "cmd") runs as a
// batch file, or through node when it is npm's command shim with its script
// and a node program beside it; anything else runs directly. A batch
// launch has a command-line budget of 8191 UTF-16 units, estimated here
// (never measured by building the line) so that a message too long for it
// is refused before anything runs.
//
// On this system the Codex program has no extension and the launch is
// direct; the batch and node paths are plain functions of paths, file texts
// and arguments, and a batch file started here fails (no shell fallback).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ombrel_runner::bus::launcher {

inline constexpr std::uint64_t kBudget = 8191;

struct Direct {
  std::string path;
  friend bool operator==(const Direct&, const Direct&) = default;
};
struct Node {
  std::string node;
  std::string script;
  friend bool operator==(const Node&, const Node&) = default;
};
struct Batch {
  std::string path;
  std::string text;  // empty when the file could not be read as UTF-8
  friend bool operator==(const Batch&, const Batch&) = default;
};
using Launch = std::variant<Direct, Node, Batch>;

// The lines of npm's command shim before its last one (LF form).
extern const std::string_view kShimTemplate;
// The last line's fixed start (75 bytes) and fixed end (4 bytes).
extern const std::string_view kShimStart;
extern const std::string_view kShimEnd;

Launch resolve_launch(const std::string& found);
std::optional<std::string> npm_script(std::string_view text);
bool is_batch(std::string_view path);
bool is_exe(std::string_view path);

// Length in UTF-16 units (invalid UTF-8 decoded with replacement).
std::uint64_t utf16_len(std::string_view text);
std::uint64_t bat_arg_len(std::string_view arg, std::uint64_t percent_cost);
// (expanded length, whether the line uses the arguments).
std::pair<std::uint64_t, bool> line_len(std::string_view line, std::string_view text, std::uint64_t folder_len,
                                        unsigned depth);
std::optional<std::uint64_t> set_value_len(std::string_view name, std::string_view text, std::uint64_t folder_len,
                                           unsigned depth, std::string_view line);
// UTF-16 units over the budget; 0 when it fits or the launch is no batch.
std::uint64_t over_by(const Launch& launch, const std::vector<std::string>& args);

// The program to start and its leading arguments by launch.
std::pair<std::string, std::vector<std::string>> command_of(const Launch& launch);

}  // namespace ombrel_runner::bus::launcher
