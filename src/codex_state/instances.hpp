// Which Codex conversations run right now: the processes named "codex" and
// the rollout files they hold open.
//
// On Linux the open files are read from /proc/<pid>/fd (no child process is
// started and the target is not touched). The parser of `lsof -F pn` output
// is kept for systems where that program is the source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ombrel_codex_state {

struct LiveRollout {
  std::string session_id;
  std::string path;  // as the system reports the open file
  std::uint32_t pid = 0;
  friend bool operator==(const LiveRollout&, const LiveRollout&) = default;
};

// Candidate paths in component form, for comparison as paths.
using Candidates = std::unordered_set<std::string>;

Candidates candidate_set(const std::vector<std::filesystem::path>& rollouts);

std::vector<std::uint32_t> codex_pids();

// (path, pid) for each "n" line of `lsof -F pn` output that names a
// candidate, in output order.
std::vector<std::pair<std::string, std::uint32_t>> parse_lsof_fields(std::string_view output,
                                                                     const Candidates& candidates);

// (path, pid) for each open descriptor of the given processes that names a
// candidate, process by process, descriptors in listing order.
std::vector<std::pair<std::string, std::uint32_t>> open_candidates(const std::vector<std::uint32_t>& pids,
                                                                   const Candidates& candidates);

// The session id of a held rollout from its file name alone: "rollout-",
// at least one more part, then the id.
std::optional<std::string> session_id_from_held_name(const std::filesystem::path& p);

std::vector<LiveRollout> live_among(const std::vector<std::filesystem::path>& rollouts);

}  // namespace ombrel_codex_state
