// The time of the last turn end in an agent's growing log file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace ombrel_claude_state {

// Tail length read by the transcript and rollout readers.
inline constexpr std::uint64_t kTailBytes = 262'144;

using TailScanner = std::function<std::optional<std::int64_t>(std::string_view)>;

// The last turn end of a Claude Code transcript tail: the model's last
// response of the main conversation, a turn-duration record, or the user's
// interruption. Milliseconds since the epoch.
std::optional<std::int64_t> turn_end_from_tail(std::string_view tail);

// The turn end to report for a file whose tail (the last `tail_len` bytes of
// `size`) gave `from_tail`. When the tail has none, the answer remembered for
// the file is kept, and the stretch between the previous and the current
// tail (never more than 4 MiB back) is scanned with `scanner`.
std::optional<std::int64_t> turn_end_remembered(const std::filesystem::path& path,
                                                std::uint64_t size, std::uint64_t tail_len,
                                                std::optional<std::int64_t> from_tail,
                                                const TailScanner& scanner);

// Empties the process-wide memory of turn ends (tests).
void forget_turn_ends();

}  // namespace ombrel_claude_state
