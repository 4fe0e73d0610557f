/*
 * Decides whether a conversation is already taken and words the refusal. resume_block compares the
 * prior id with what the caller gathered and returns the first match as a value; message,
 * elsewhere_detail and full turn that value into text later, so they need no further lookups.
 */
#include "runner/launch/resume_guard.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace ombrel_runner::resume_guard {

namespace {

// ` ("name")` when the trimmed name says anything; else nothing.
std::string name_part(std::string_view name) {
  // The result brings its own leading space, so it can be put straight after a word: " claude "
  // gives ` ("claude")`, and a name of blanks leaves the sentence without a gap.
  const std::string_view t = ombrel_config_common::trim(name);
  if (t.empty()) return {};
  return fmt::format(" (\"{}\")", t);
}

}  // namespace

std::optional<ResumeBlock> resume_block(std::string_view prior, const std::vector<std::string>& held,
                                        const std::vector<ombrel_claude_state::ClaudeInstance>& live,
                                        std::optional<std::uint32_t> holder_pid,
                                        const std::vector<ombrel_claude_state::ClaudeInstance>& foreign) {
  // Without this, an empty prior would match any record whose session_id is empty, or be blocked
  // by holder_pid.
  if (prior.empty()) return std::nullopt;
  // Checked before the instance records, so a conversation found in both held and live counts as
  // Owned and the user is told to switch to it.
  for (const auto& h : held)
    if (h == prior) return ResumeBlock::owned();
  for (const auto& i : live)
    if (i.session_id == prior) return ResumeBlock::external(i.pid, i.name);
  // The path is made valid UTF-8 for display, so it may differ from the real file name. With no
  // lingering value, message picks the wording about another environment.
  for (const auto& i : foreign)
    if (i.session_id == prior)
      return ResumeBlock::elsewhere(i.pid_domain, i.name, ombrel_config_common::lossy_utf8(i.path.native()),
                                    std::nullopt);
  // The pid is not compared with prior here; the caller must have looked it up for this very
  // conversation.
  if (holder_pid) return ResumeBlock::running(*holder_pid);
  return std::nullopt;
}

std::string message(const ResumeBlock& b) {
  using Kind = ResumeBlock::Kind;
  switch (b.kind) {
    case Kind::Owned:
      return "that session is already open on this runner — switch to it instead of resuming, or fork a copy "
             "(resuming twice would put two agents on one transcript)";
    case Kind::External:
      return fmt::format(
          "that session is already running outside Ombrel{} as pid {} — fork a copy, or close it there first "
          "(resuming it now would put two agents on one transcript)",
          name_part(b.name), b.pid);
    case Kind::Running:
      return fmt::format(
          "that session is already running as pid {} — fork a copy, or stop it first (resuming it now would put "
          "two agents on one conversation)",
          b.pid);
    case Kind::Elsewhere:
      // An absent lingering has to be handled first, as the next test dereferences it; what
      // remains after Held is Unknown.
      if (!b.lingering) {
        return fmt::format(
            "that session{} is registered as running in another environment that shares this Claude folder — "
            "fork a copy, or close it there first (resuming it now would put two agents on one transcript)",
            name_part(b.name));
      }
      if (*b.lingering == Lingering::Held) {
        return fmt::format(
            "the agent of that session{}, or something it started (a background job, a daemon), is still "
            "running — so the session counts as running. Stop it, or fork a copy; resume it anyway only if you "
            "know that what is left does not write to the conversation",
            name_part(b.name));
      }
      return fmt::format(
          "this runner started that session{} itself and cannot tell whether it still runs: its lock cannot be "
          "read — so the session counts as running. Fork a copy; resume it anyway only if you know that nothing "
          "of it is left",
          name_part(b.name));
  }
  // Reached only if kind holds a value outside the enum.
  return {};
}

std::string elsewhere_detail(const ResumeBlock& b) {
  return fmt::format(
      "environment: {}; record: {} — if nothing runs there any more, that file is a leftover of a process that "
      "died",
      b.domain, b.record);
}

// The detail is added for every Elsewhere block, with or without lingering.
std::string full(const ResumeBlock& b) {
  if (b.kind != ResumeBlock::Kind::Elsewhere) return message(b);
  return fmt::format("{} ({})", message(b), elsewhere_detail(b));
}

}  // namespace ombrel_runner::resume_guard
