// The resume guard's order of checks and its refusal texts.
#include <gtest/gtest.h>

#include "common/debug_form.hpp"
#include "runner/launch/resume_guard.hpp"

namespace debug = ombrel_config_common::debug;

namespace ombrel_runner::resume_guard {
namespace {

using ombrel_claude_state::ClaudeInstance;

// Gives resume_block a wanted session id with the ids held here, the live records, a holder pid
// and the foreign records, and compares the block it returns, or none, with the expected one. The
// text tests then pass blocks through message and full. The helper derives a record's path from
// its pid, so pid 20 comes back in a block as /h/sessions/20.json.
ClaudeInstance inst(std::uint32_t pid, std::string session, std::string name = "", std::string domain = "") {
  ClaudeInstance i;
  i.pid = pid;
  i.session_id = std::move(session);
  i.name = std::move(name);
  i.pid_domain = std::move(domain);
  i.path = "/h/sessions/" + std::to_string(pid) + ".json";
  return i;
}

// A held id or a live record wins over a foreign record and the holder pid, and a foreign record
// wins over the holder. The holder decides only for an id found in none of the lists, as with
// "codex-id".
TEST(ResumeBlock, FirstMatchWins) {
  const std::vector<std::string> held = {"here"};
  // "both" stands twice here and once among the foreign records; the earliest live entry must be
  // reported, so pid 11 and not 12 or 21.
  const std::vector<ClaudeInstance> live = {inst(10, "live", "n"), inst(11, "both", "first"), inst(12, "both")};
  const std::vector<ClaudeInstance> foreign = {inst(20, "far", "f", "linux:x:pid:[1]"), inst(21, "both"),
                                               inst(22, "here")};
  // Most rows pass holder 7 even where another block is expected, so checking the holder too early
  // would show up as running(7). With an empty prior, even that holder blocks nothing.
  struct Case {
    std::string prior;
    std::optional<std::uint32_t> holder;
    std::optional<ResumeBlock> block;
  } cases[] = {
      {"", 7, std::nullopt},
      {"here", 7, ResumeBlock::owned()},
      {"live", 7, ResumeBlock::external(10, "n")},
      {"both", std::nullopt, ResumeBlock::external(11, "first")},
      {"far", 7, ResumeBlock::elsewhere("linux:x:pid:[1]", "f", "/h/sessions/20.json", std::nullopt)},
      {"codex-id", 7, ResumeBlock::running(7)},
      {"free", std::nullopt, std::nullopt},
      {"Here", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_block(c.prior, held, live, c.holder, foreign), c.block) << c.prior;
  // An instance without a session id never blocks an empty prior.
  EXPECT_EQ(resume_block("", {""}, {inst(1, "")}, std::nullopt, {inst(2, "", "", "d")}), std::nullopt);
}

TEST(ResumeBlock, Texts) {
  const std::string detail =
      " (environment: linux:x:pid:[1]; record: /h/s/1.json — if nothing runs there any more, that file is a "
      "leftover of a process that died)";
  // detailed tells whether full adds the environment and record to the message, which only the
  // elsewhere blocks get. Names are trimmed before quoting: "  my work \t" becomes "my work", and
  // a name of blanks drops the parentheses altogether.
  struct Case {
    ResumeBlock block;
    std::string message;
    bool detailed;
  } cases[] = {
      {ResumeBlock::owned(),
       "that session is already open on this runner — switch to it instead of resuming, or fork a copy (resuming "
       "twice would put two agents on one transcript)",
       false},
      {ResumeBlock::external(42, "  my work \t"),
       "that session is already running outside Ombrel (\"my work\") as pid 42 — fork a copy, or close it there "
       "first (resuming it now would put two agents on one transcript)",
       false},
      {ResumeBlock::external(42, "   "),
       "that session is already running outside Ombrel as pid 42 — fork a copy, or close it there first (resuming "
       "it now would put two agents on one transcript)",
       false},
      {ResumeBlock::running(9),
       "that session is already running as pid 9 — fork a copy, or stop it first (resuming it now would put two "
       "agents on one conversation)",
       false},
      {ResumeBlock::elsewhere("linux:x:pid:[1]", "n", "/h/s/1.json", std::nullopt),
       "that session (\"n\") is registered as running in another environment that shares this Claude folder — fork "
       "a copy, or close it there first (resuming it now would put two agents on one transcript)",
       true},
      {ResumeBlock::elsewhere("linux:x:pid:[1]", "", "/h/s/1.json", Lingering::Held),
       "the agent of that session, or something it started (a background job, a daemon), is still running — so "
       "the session counts as running. Stop it, or fork a copy; resume it anyway only if you know that what is "
       "left does not write to the conversation",
       true},
      {ResumeBlock::elsewhere("linux:x:pid:[1]", "n", "/h/s/1.json", Lingering::Unknown),
       "this runner started that session (\"n\") itself and cannot tell whether it still runs: its lock cannot be "
       "read — so the session counts as running. Fork a copy; resume it anyway only if you know that nothing of "
       "it is left",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(c.block), c.message);
    EXPECT_EQ(full(c.block), c.detailed ? c.message + detail : c.message);
  }
}

TEST(ResumeBlock, RecordPathNotUtf8IsShownWithReplacements) {
  ClaudeInstance far = inst(3, "x", "", "d");
  // The byte 0xff occurs in no valid UTF-8 text, yet a Linux file name may hold it.
  far.path = "/h/s/\xff.json";
  // Both other lists are empty and there is no holder, so the block can come only from the foreign
  // record.
  const auto b = resume_block("x", {}, {}, std::nullopt, {far});
  ASSERT_TRUE(b);
  // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes one replacement character and the rest
  // of the path stays.
  EXPECT_EQ(b->record, "/h/s/\xEF\xBF\xBD.json");
  EXPECT_EQ(debug::to_debug(*b),
            "Elsewhere { domain: \"d\", name: \"\", record: \"/h/s/\xEF\xBF\xBD.json\", lingering: None }");
}

}  // namespace
}  // namespace ombrel_runner::resume_guard
