/*
 * Delivers a bus message to a Codex session by running the CLI as a child process.
 * Bus::queue_to_codex supplies the home folder and time limits; codex_queue makes the checks,
 * builds one line of text, measures the command and runs it; the registry is marked only once that
 * succeeded. A refusal travels back as a NotHanded value. The line is measured and run with the
 * same arguments, so the length check sees what is really sent.
 */
#include "runner/bus/codex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/child_run.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/mail_text.hpp"
#include "runner/bus/model/outcome.hpp"
#include "runner/launch/cli.hpp"
#include "runner/pty/child_env.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;

namespace deliver {

namespace {

constexpr std::size_t kFailureChars = 200;
constexpr std::string_view kNoOutput = "no output";

// The first `n` characters, for any bytes.
std::string_view first_n(std::string_view text, std::size_t n) {
  // Steps by whole decoded characters, so the cut does not fall inside a multi-byte sequence; a
  // text shorter than n comes back whole.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += ombrel_config_common::decode_utf8(text, i).length;
  return text.substr(0, i);
}

std::string file_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += ombrel_config_common::decode_utf8(text, i).length;
    ++n;
  }
  return n;
}

// With a preamble, the text stands between two copies of a fence that boundary makes from the
// text; without one it simply follows "message: ".
std::string codex_text(std::string_view header, std::optional<std::string_view> preamble,
                       std::optional<std::string_view> answer_hint, std::string_view text) {
  std::string out(header);
  if (preamble) out += fmt::format("{}{}", kCodexJoint, *preamble);
  if (answer_hint) out += fmt::format("{}{}", kCodexJoint, *answer_hint);
  if (preamble) {
    const std::string fence = boundary(text);
    out += fmt::format("{}--- {} --- {} --- end {} ---", kCodexJoint, fence, text, fence);
  } else {
    out += fmt::format("{}message: {}", kCodexJoint, text);
  }
  // Runs over the finished line, so breaks in the header, hint and text all go. One byte replaces
  // one byte: CR LF becomes two spaces.
  for (auto& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

std::vector<std::string> codex_queue_args(std::string_view thread, std::string_view text) {
  return {"queue", "--thread", std::string(thread), "--message=" + std::string(text)};
}

// Measures the full command with the text cut to k characters, so k = 0 asks whether the fixed
// arguments fit on their own.
bool prefix_fits(const launcher::Launch& launch, std::string_view thread, std::string_view text, std::size_t k) {
  return launcher::over_by(launch, codex_queue_args(thread, first_n(text, k))) == 0;
}

std::uint64_t too_long_count(const launcher::Launch& launch, std::string_view thread, std::string_view text) {
  const std::size_t n = utf8_chars(text);
  if (!prefix_fits(launch, thread, text, 0)) return n;
  std::size_t lo = 0, hi = n;
  // Binary search in which lo characters fit and hi characters do not. hi = n is not tested, so
  // the caller must already know that the whole text is over. With n = 10 and room for 6, the
  // middles 5, 7 and 6 end at lo = 6 and the result is 4.
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    (prefix_fits(launch, thread, text, mid) ? lo : hi) = mid;
  }
  return n - lo;
}

// Reports the first line that is not blank, cut to kFailureChars characters. `found` points into
// `text`, which must therefore live until the result is formatted.
std::string codex_failure(std::string_view err) {
  const std::string text = ombrel_config_common::lossy_utf8(err);
  std::string_view rest = text;
  std::string_view found;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = ombrel_config_common::trim(line);
    if (!line.empty()) {
      found = line;
      break;
    }
  }
  return fmt::format("codex queue failed: {}", found.empty() ? kNoOutput : first_n(found, kFailureChars));
}

// `facts` and `sender` are references held by a coroutine, so the caller must keep both alive
// until it finishes; queue_to_codex does so by awaiting it directly.
asio::awaitable<std::expected<void, NotHanded>> codex_queue(const SessionFacts& facts, std::string text,
                                                            const CodexSender& sender, std::string msg_id,
                                                            CodexRun run) {
  using Kind = ombrel_proto::Sender::Kind;
  if (!facts.codex) co_return std::unexpected(NotHanded(kClaudeUsesLink));
  if (!facts.thread) co_return std::unexpected(NotHanded(kNoThreadYet));
  if (facts.coming_up) co_return std::unexpected(NotHanded(kStillComingUp));
  std::optional<std::string> hint;
  // The placeholders take the address, then the message id. fmt::runtime puts off the format check
  // to run time, so a changed hint text must keep both in this order.
  if (sender.address != kBusAddress) hint = fmt::format(fmt::runtime(kCodexAnswerHint), sender.address, msg_id);
  const std::string header = peer_header(sender.address, sender.description, {}, msg_id, "|");
  std::optional<std::string_view> preamble;
  if (sender.kind == Kind::Mailbox) preamble = kSessionPreamble;
  if (sender.kind == Kind::Provider) preamble = kProviderPreamble;
  const std::string line =
      codex_text(header, preamble, hint ? std::optional<std::string_view>(*hint) : std::nullopt, text);
  // A thread that is set but empty is a different state from no thread at all and gets its own
  // reason.
  if (facts.thread->empty()) co_return std::unexpected(NotHanded(kNotRecordedYet));
  const auto found = cli::resolve_program(facts.program);
  if (!found) co_return std::unexpected(NotHanded(fmt::format("`{}` is not on PATH", facts.program)));
  const auto args = codex_queue_args(*facts.thread, line);
  const launcher::Launch launch = launcher::resolve_launch(*found);
  // Measured before anything is started. The excess is counted on the whole line, so header,
  // preamble and hint use up room too.
  if (launcher::over_by(launch, args) > 0)
    co_return std::unexpected(NotHanded::too_long(too_long_count(launch, *facts.thread, line)));

  ombrel_platform::child_run::Spec spec;
  auto [program, leading] = launcher::command_of(launch);
  spec.path = program;
  // argv[0] is the bare file name (/usr/bin/codex gives codex), then come the launcher's leading
  // arguments, then the queue arguments.
  spec.argv.push_back(file_name(program));
  for (auto& a : leading) spec.argv.push_back(std::move(a));
  for (const auto& a : args) spec.argv.push_back(a);
  auto env = pty::CommandEnv::inherited();
  env.set_var("CODEX_HOME", run.codex_home.string());
  pty::prepare_child_env(env);
  spec.env = env.entries();
  spec.cwd = facts.cwd;

  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Only the daemon's refusal is tried again: `refused` is 0, 1 and 2 over the three runs, and the
  // third refusal is final. The limit applies to each run, so CodexRun's defaults allow about 3 ×
  // 30 + 2 × 1.5 = 93 seconds.
  for (int refused = 0;; ++refused) {
    auto ran = co_await ombrel_platform::child_run::run(spec, run.limit);
    if (!ran) {
      if (ran.error().kind == ombrel_platform::child_run::Failure::Kind::TimedOut)
        co_return std::unexpected(NotHanded(kNotInTime));
      co_return std::unexpected(NotHanded(fmt::format("cannot run codex: {}", ran.error().message)));
    }
    if (ran->raw_status == 0) co_return std::expected<void, NotHanded>();
    const std::string err = ombrel_config_common::lossy_utf8(ran->err);
    if (err.find(kDaemonRefusal) != std::string::npos && refused < 2) {
      pause.expires_after(run.pause);
      // as_tuple returns the wait's error code as a value instead of throwing; it is dropped, so a
      // pause cut short just leads to the next run.
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    co_return std::unexpected(NotHanded(codex_failure(ran->err)));
  }
}

}  // namespace deliver

asio::awaitable<std::expected<void, deliver::NotHanded>> Bus::queue_to_codex(const SessionFacts& facts,
                                                                              std::string text,
                                                                              deliver::CodexSender sender,
                                                                              std::string msg_id) {
  deliver::CodexRun run{codex_home_, timings_.codex_limit, timings_.codex_pause};
  auto done = co_await deliver::codex_queue(facts, std::move(text), sender, msg_id, run);
  // The registry is fetched after the await, so it is not held while the command runs.
  if (done) model::mark_delivered(*registry(), msg_id);
  co_return done;
}

deliver::CodexSender Bus::codex_sender(const Sender& from) {
  auto r = registry();
  auto view = deliver::sender_view(*r, from);
  return {from.kind, std::move(view.address), std::move(view.description)};
}

}  // namespace ombrel_runner::bus
