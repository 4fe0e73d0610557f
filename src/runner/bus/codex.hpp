// Delivery to Codex sessions: a Codex session has no plugin link, so the bus
// hands it a message by running the Codex CLI's `codex queue` once with the
// session's thread and the message as one line of text, and counts it
// delivered when the command succeeds. Here: the one-line text, the four
// arguments, the too-long count for a batch launch, and the run with its
// time limit and its retries after the app-server daemon's refusal.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/bus_items.hpp"
#include "runner/bus/deliver/not_handed.hpp"
#include "runner/bus/launcher.hpp"

namespace ombrel_runner::bus {
struct SessionFacts;
}

namespace ombrel_runner::bus::deliver {

inline constexpr std::string_view kCodexAnswerHint =
    "Ombrel Vask is the terminal manager this session runs in; this came through its message bus. Answer with the "
    "send tool of the ombrel_vask MCP server: to {}, re {}, text YOUR ANSWER. Its result says whether the message "
    "was delivered, queued, asked (waits for the user) or refused: tell the user which, and do not try another way "
    "around a refusal. Do not answer only to acknowledge. In plan mode you cannot answer through the bus: answer "
    "once you leave it";
inline constexpr std::string_view kCodexJoint = " | ";
inline constexpr std::string_view kDaemonRefusal =
    "cannot queue through an embedded app server while a local app-server daemon is running";
inline constexpr std::string_view kClaudeUsesLink = "a claude session gets its mail over its link";
inline constexpr std::string_view kNoThreadYet =
    "no thread yet: the session gets its mail once the user gave it a first prompt";
inline constexpr std::string_view kStillComingUp = "the session is still coming up";
inline constexpr std::string_view kNotRecordedYet =
    "codex has not recorded this session yet (send a first prompt in the terminal)";
inline constexpr std::string_view kNotInTime = "codex queue did not finish in time";

// Who a message to a Codex session comes from: its kind decides the
// preamble, its address "bus" drops the answer hint.
struct CodexSender {
  ombrel_proto::Sender::Kind kind = ombrel_proto::Sender::Kind::Host;
  std::string address;
  std::optional<std::string> description;
};

// Characters (Unicode scalar values; an invalid sequence counts as one).
std::size_t utf8_chars(std::string_view text);
std::string codex_text(std::string_view header, std::optional<std::string_view> preamble,
                       std::optional<std::string_view> answer_hint, std::string_view text);
std::vector<std::string> codex_queue_args(std::string_view thread, std::string_view text);
bool prefix_fits(const launcher::Launch& launch, std::string_view thread, std::string_view text, std::size_t k);
// The characters a text must lose to fit a launch that is over its budget.
std::uint64_t too_long_count(const launcher::Launch& launch, std::string_view thread, std::string_view text);

// The reason for a failed command from its standard error.
std::string codex_failure(std::string_view err);

struct CodexRun {
  std::filesystem::path codex_home;
  std::chrono::milliseconds limit{30'000};
  std::chrono::milliseconds pause{1'500};
};

// Everything of one delivery except the delivered mark: the checks, the
// text, the launch and the run (at most three runs).
boost::asio::awaitable<std::expected<void, NotHanded>> codex_queue(const SessionFacts& facts, std::string text,
                                                                   const CodexSender& sender, std::string msg_id,
                                                                   CodexRun run);

}  // namespace ombrel_runner::bus::deliver
