/*
 * Runs one output chunk through the filter, reads the files it names and splices their pictures,
 * as direct data, into the bytes passed on. Which pictures get kept is settled by survival from
 * lengths alone, before the sequences are built, so direct_length must agree with direct_sequences
 * to the byte. The lasting function then rewrites the actions to match. Answers are written before
 * the kept pictures and sources change.
 */
#include "runner/graphics/kitty/step.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.hpp"
#include "runner/graphics/kitty/file_read.hpp"
#include "runner/graphics/picture_source.hpp"

namespace ombrel_runner::kitty {
namespace asio = boost::asio;

namespace {

// A multiple of 4, so that each piece holds whole base64 groups.
constexpr std::size_t kPiece = 4096;
constexpr std::size_t kLargestWrite = 4096;
// Must equal session_pictures in the limits: with a smaller number, survival would give up
// pictures the memory has room for.
constexpr std::size_t kSurvivingPictures = 16;

}  // namespace

SessionGraphics::SessionGraphics(SessionGraphics&& other) noexcept
    : session(other.session), filter(std::move(other.filter)) {
  // The count has moved to the new object; left in place, the destructor of the old one would
  // report it a second time.
  other.filter.budget.unsaid = 0;
}

SessionGraphics::~SessionGraphics() {
  if (filter.budget.unsaid > 0) session::say_over_budget(session, filter.budget.unsaid);
}

// The first command has 13 fixed bytes: 3 to open, "t=d,", "m=0;" and 2 to close. Later ones have
// 9, or 13 with "q=1,", which relies on quiet being one digit. For 5,000 raw bytes with no kept
// keys and quiet 0, base64 takes 6,668 characters in 2 pieces, so the result is 6,668 + 13 + 9 =
// 6,690.
std::uint64_t direct_length(const GraphicsCommand& command, std::uint64_t raw_length) {
  const std::uint64_t b64 = (raw_length + 2) / 3 * 4;
  const std::uint64_t pieces = b64 == 0 ? 1 : (b64 + kPiece - 1) / kPiece;
  const std::uint64_t per_piece = command.quiet == 0 ? 9 : 13;
  return b64 + command.rest.size() + (command.rest.empty() ? 0 : 1) + 13 + (pieces - 1) * per_piece;
}

std::string direct_sequences(const GraphicsCommand& command, std::string_view bytes) {
  const std::string b64 = ombrel_config_common::base64_encode(bytes);
  std::string out;
  out.reserve(direct_length(command, bytes.size()));
  const std::string later = command.quiet == 0 ? std::string() : "q=" + std::to_string(command.quiet) + ",";
  std::size_t pos = 0;
  // The body runs at least once, so an empty file still gives one complete command with "m=0". At
  // exactly 8,192 characters the second piece ends the data and carries "m=0", with no empty piece
  // after it.
  do {
    const std::size_t n = std::min(kPiece, b64.size() - pos);
    out += "\x1b_G";
    if (pos == 0) {
      if (!command.rest.empty()) {
        out += command.rest;
        out += ',';
      }
      out += "t=d,";
    } else {
      out += later;
    }
    out += pos + n < b64.size() ? "m=1;" : "m=0;";
    out.append(b64, pos, n);
    out += "\x1b\\";
    pos += n;
  } while (pos < b64.size());
  return out;
}

// Replays the actions on a model of the session's queue, under the rules of
// ImageMemory::keep_locked. The model can start empty because pictures from earlier chunks are
// older and get pushed out before these.
std::vector<Survival> survival(const std::vector<ImageAction>& actions,
                               const std::vector<std::optional<Candidate>>& candidates) {
  struct Queued {
    std::size_t index;
    std::uint32_t id;
    std::uint64_t length;
  };
  const std::uint64_t largest = std::min(kPictureLimits.largest_sequence, kPictureLimits.session_bytes);
  std::vector<Survival> flags(actions.size(), Survival::None);
  std::deque<Queued> queue;
  std::uint64_t sum = 0;
  auto remove_id = [&](std::uint32_t id) {
    std::erase_if(queue, [&](const Queued& q) {
      if (q.id != id) return false;
      sum -= q.length;
      return true;
    });
  };
  auto offer = [&](std::size_t index, std::uint32_t id, std::uint64_t length) {
    // Assumes the worst; only pictures still queued after the last action are changed to Lasts.
    // One that is too large, replaced, pushed out or forgotten keeps this mark.
    flags[index] = Survival::DoesNotLast;
    remove_id(id);
    if (length > largest) return;
    queue.push_back({index, id, length});
    sum += length;
    while (queue.size() > kSurvivingPictures || sum > kPictureLimits.session_bytes) {
      sum -= queue.front().length;
      queue.pop_front();
    }
  };
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& action = actions[i];
    if (const auto* keep = std::get_if<Keep>(&action)) {
      offer(i, keep->id, keep->sequences.size());
    } else if (const auto* from = std::get_if<FromRead>(&action)) {
      if (from->index < candidates.size() && candidates[from->index])
        offer(i, candidates[from->index]->id, candidates[from->index]->length);
    } else if (const auto* forget = std::get_if<Forget>(&action)) {
      remove_id(forget->id);
    } else {
      queue.clear();
      sum = 0;
    }
  }
  for (const auto& q : queue) flags[q.index] = Survival::Lasts;
  return flags;
}

std::vector<ImageAction> lasting(std::vector<ImageAction> actions, const std::vector<Survival>& flags,
                                 std::vector<std::optional<ImageAction>> results) {
  std::vector<ImageAction> out;
  out.reserve(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    auto& action = actions[i];
    if (auto* keep = std::get_if<Keep>(&action)) {
      // A Forget rather than nothing, because an earlier chunk may have kept a picture under this
      // id, and it would otherwise stay in place of, say, an oversized successor.
      if (i < flags.size() && flags[i] == Survival::DoesNotLast)
        out.emplace_back(Forget{keep->id});
      else
        out.push_back(std::move(action));
    } else if (const auto* from = std::get_if<FromRead>(&action)) {
      // The result is moved out, so each read may be named by only one FromRead.
      if (from->index < results.size() && results[from->index]) out.push_back(std::move(*results[from->index]));
    } else {
      out.push_back(std::move(action));
    }
  }
  return out;
}

// Answers keep their order and are not split. Lengths 3,000, 1,000 and 200 give writes of 4,000
// and 200, since 4,200 would pass the limit.
std::vector<std::string> join_answers(const std::vector<std::string>& answers) {
  std::vector<std::string> writes;
  std::string current;
  for (const auto& a : answers) {
    if (a.empty()) continue;
    if (!current.empty() && current.size() + a.size() > kLargestWrite) writes.push_back(std::exchange(current, {}));
    current += a;
  }
  if (!current.empty()) writes.push_back(std::move(current));
  return writes;
}

asio::awaitable<std::string> step_graphics(SessionGraphics& graphics, std::string_view chunk,
                                           pty::ControlSender& writer) {
  auto& filter = graphics.filter;
  auto& budget = filter.budget;
  const Instant now = Clock::now();
  GraphicsOutcome outcome = filter.feed(chunk, now);
  std::vector<std::string> read_answers;
  std::optional<std::uint64_t> say;

  if (outcome.reads.empty()) {
    const auto flags = survival(outcome.actions, {});
    outcome.actions = lasting(std::move(outcome.actions), flags, {});
    say = budget.over(0, now);
  } else {
    // One deadline for the whole chunk, not one per file, so many slow files cannot add up their
    // waits.
    const Instant deadline = now + kPictureLimits.read_time;
    const auto max = kPictureLimits.largest_file();
    const auto& reads = outcome.reads;
    std::vector<ReadOutcome> results(reads.size());
    std::uint64_t over = 0;
    // Reads run one after another because the allowance for each depends on what the earlier ones
    // spent. Queries get no allowance and spend nothing, so they are tried even when the budget is
    // used up.
    for (std::size_t i = 0; i < reads.size(); ++i) {
      budget.refill(now);
      if (reads[i].query) {
        results[i] = co_await read_picture_file(reads[i], std::nullopt, max, deadline);
      } else if (budget.allowance() > 0) {
        results[i] = co_await read_picture_file(reads[i], budget.allowance(), max, deadline);
        if (results[i].read) budget.spend(results[i].bytes.size());
      } else {
        ++over;  // not tried
      }
      if (!results[i].read && results[i].over_budget) ++over;
    }

    std::vector<std::optional<Candidate>> candidates(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const auto& cmd = reads[i].command;
      // A read without a candidate keeps the flag None, and its FromRead is later dropped: failed
      // reads, queries, commands without an id, or a session that keeps no pictures.
      if (results[i].read && !reads[i].query && cmd.id && filter.pictures())
        candidates[i] = Candidate{*cmd.id, direct_length(cmd, results[i].bytes.size())};
    }
    const auto flags = survival(outcome.actions, candidates);
    // Flags are indexed by action, but the loop below needs them by read; FromRead links the two.
    std::vector<Survival> read_flags(reads.size(), Survival::None);
    for (std::size_t a = 0; a < outcome.actions.size(); ++a)
      if (const auto* from = std::get_if<FromRead>(&outcome.actions[a]); from && from->index < reads.size())
        read_flags[from->index] = flags[a];

    std::string output;
    output.reserve(outcome.passed.size());
    std::size_t cursor = 0;
    std::vector<std::optional<ImageAction>> read_results(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
      // Gives other work on the executor a turn between pictures, as encoding several large ones
      // in a row would hold it up.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      const auto position = static_cast<std::size_t>(reads[i].position);
      // Positions must ascend and lie within passed, or the subtraction wraps. With reads at 40
      // and 70 in 100 bytes, the output is bytes 0 to 39, the first picture, 40 to 69, the second,
      // then the rest after the loop. A failed read or a query adds only the text before it.
      output.append(outcome.passed, cursor, position - cursor);
      cursor = position;
      const auto& cmd = reads[i].command;
      if (!results[i].read) {
        if (auto a = answer(cmd, kNotRead)) read_answers.push_back(std::move(*a));
        continue;
      }
      if (reads[i].query) {
        if (auto a = answer(cmd, kOk)) read_answers.push_back(std::move(*a));
        continue;
      }
      if (filter.pictures() && results[i].note) outcome.notes.push_back(std::move(*results[i].note));
      std::string sequences = direct_sequences(cmd, results[i].bytes);
      results[i].bytes = {};
      if (cmd.id && read_flags[i] == Survival::DoesNotLast) {
        read_results[i] = Forget{*cmd.id};
        output += sequences;
      } else if (cmd.id && read_flags[i] == Survival::Lasts) {
        output += sequences;
        // The output must have its copy before this line, which moves the string into the Keep.
        read_results[i] = Keep{std::move(sequences), *cmd.id};
      } else {
        output += sequences;
      }
    }
    output.append(outcome.passed, cursor);
    outcome.passed = std::move(output);
    say = budget.over(over, now);
    outcome.actions = lasting(std::move(outcome.actions), flags, std::move(read_results));
  }

  if (say) {
    outcome.notice = true;
    outcome.unsaid = *say;
    session::say_over_budget(graphics.session, *say);
  }

  // Answers from the filter go first, then those for file reads, whatever their commands' order in
  // the chunk. Each write is awaited before the next, and if one throws, the kept pictures and
  // sources stay as they were.
  auto answers = std::move(outcome.answers);
  for (auto& a : read_answers) answers.push_back(std::move(a));
  for (auto& write : join_answers(answers)) co_await writer.write(std::move(write));

  memory().apply(graphics.session, std::move(outcome.actions));
  picture_source::sources().note(graphics.session, outcome.notes, now);
  co_return std::move(outcome.passed);
}

// Call this once the session's steps have ended: a step still running would apply its actions
// afterwards and put pictures back.
void forget_pictures(const SessionId& session) {
  memory().forget_all(session);
  picture_source::sources().forget_all(session);
}

}  // namespace ombrel_runner::kitty
