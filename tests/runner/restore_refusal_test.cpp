// The refusal kept beside a saved session whose restore was refused, and the
// open-sessions file's bad inputs: each costs the whole list and keeps the
// file aside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "runner/launch/open_sessions.hpp"
#include "runner/launch/restore_refusal.hpp"
#include "records_support.hpp"

namespace ombrel_runner::restore {
namespace {

namespace fs = std::filesystem;
using records_test::spit;
using resume_guard::Lingering;
using resume_guard::ResumeBlock;

TEST(RestoreRefusal, OnlyABlockOfAnotherEnvironmentCarriesADetailAndMayBeOverridden) {
  struct Case {
    ResumeBlock block;
    std::optional<std::string> detail;
    bool anyway;
  };
  // Only the block from elsewhere may be overridden. Its detail is put together from the
  // environment and the path of the record, so the user can see which file to judge; the other
  // three blocks leave the detail unset, which is not the same as an empty text.
  const Case cases[] = {
      {ResumeBlock::owned(), std::nullopt, false},
      {ResumeBlock::external(42, "claude"), std::nullopt, false},
      {ResumeBlock::running(7), std::nullopt, false},
      {ResumeBlock::elsewhere("linux:host-b", "claude", "/h/.claude/sessions/4711.json", Lingering::Held),
       "environment: linux:host-b; record: /h/.claude/sessions/4711.json — if nothing runs there any more, that "
       "file is a leftover of a process that died",
       true},
  };
  for (const auto& c : cases) {
    const Refusal r = Refusal::from(c.block, "the block's text");
    EXPECT_EQ(r.message, "the block's text");
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.resume_anyway, c.anyway);
  }
}

TEST(RestoreFile, BadFilesGiveNoSessionsAndAreKeptAside) {
  const std::string good_id = "0190a7a4-1b2c-7d3e-8f40-5a6b7c8d9e0f";
  // A list with one session that has every required field but `prior`. The extra fields follow
  // `cwd` directly, so they have to bring their own leading comma.
  const auto record = [&](std::string_view fields) {
    return R"({"sessions":[{"session_id":")" + good_id + R"(","session_type":"claude","cwd":"/w")" +
           std::string(fields) + "}]}";
  };
  struct Case {
    std::optional<std::string> text;  // none: no file at all
    bool kept_aside;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", true},
      {" \n\t ", true},
      {R"({"sessions":[],"sessions":[]})", true},
      {record(""), true},                     // "prior" missing
      {record(R"(,"prior":null)"), true},     // "prior" null
      {R"({"sessions":[{"session_id":"not-a-uuid","session_type":"c","cwd":"/","prior":"p"}]})", true},
      {record(R"(,"prior":"p","last_ts":1.5)"), true},
  };
  for (const auto& c : cases) {
    // A fresh directory for each row, so a file kept aside by an earlier row is not counted again.
    ombrel_test::TempDir dir;
    const auto path = dir / "open-sessions.json";
    // No text means no file, which is the normal first start; an empty file is a bad one and is
    // kept aside.
    if (c.text) spit(path, *c.text);
    ombrel_test::LogCapture log("warn");
    EXPECT_TRUE(load_from(path).empty()) << c.text.value_or("(none)");
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      // What follows the prefix is not fixed, so files are matched by their beginning.
      if (e.path().filename().string().starts_with("open-sessions.json.unreadable-")) ++kept;
    }
    EXPECT_EQ(kept, c.kept_aside ? 1u : 0u) << c.text.value_or("(none)");
    // The bad file is moved, not copied: nothing may be left under the old name, where the next
    // save writes.
    EXPECT_FALSE(fs::exists(path));
  }
  // A record with "prior" set to the empty text reads.
  ombrel_test::TempDir dir;
  // file_text writes `prior` as an empty text for a session without a conversation, so refusing it
  // would make a saved list unreadable.
  spit(dir / "open-sessions.json", record(R"(,"prior":"")"));
  EXPECT_EQ(load_from(dir / "open-sessions.json").size(), 1u);
}

}  // namespace
}  // namespace ombrel_runner::restore
