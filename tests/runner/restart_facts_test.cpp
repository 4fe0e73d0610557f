// The facts gathered for an automatic restart: what a handle's cells give,
// what the caller gives, and that the result owns copies of both.
#include <gtest/gtest.h>

#include "runner/auto_restart/facts.hpp"
#include "support.hpp"

namespace ombrel_runner::auto_restart {
namespace {

using session::Activity;

// Keeps both halves that new_handle returns for the length of a test. ResultHoldsCopies needs
// `ends` to change the activity after the facts were gathered.
struct Made {
  session::SessionHandle handle;
  session::TaskEnds ends;
};

// The activity is given at creation, so a test has the state it wants without sending anything.
// The names of a structured binding are not moved on return by themselves, hence the explicit
// moves.
Made make(Activity activity) {
  auto bell = std::make_shared<Doorbell>(test::io().get_executor());
  auto [handle, ends] = session::new_handle(session::SessionId::v4(), bell, activity);
  return {std::move(handle), std::move(ends)};
}

TEST(RestartFacts, WaitingSessionWithEverythingGiven) {
  auto m = make(Activity::Waiting);
  // `waited` follows this state and not the activity: the Running row in the next test sets it too
  // and gets a `waited` value although `waiting` is false.
  session::set_waiting(*m.handle.cells, true);
  m.handle.older_plugins = 1;
  m.handle.conversation = "conv-1";
  CallerFacts caller{true, false, std::string("stamp-9")};
  // The 41 here differs from the 42 in the note, so the check on first_note_n at the end tells
  // which of the two was taken.
  Watched watched{41, false};
  Note note{"conv-1", {}, std::chrono::seconds(3), 42, true};
  ClaudeRecord record{"conv-1", "stamp-9", true, false};
  const auto f = restart_inputs(m.handle, caller, watched, record, note);
  EXPECT_TRUE(f.updater_on);
  EXPECT_EQ(f.older_plugins, 1);
  EXPECT_FALSE(f.ended);
  EXPECT_EQ(f.conversation, "conv-1");
  EXPECT_FALSE(f.tried);
  EXPECT_FALSE(f.restart_put_off);
  EXPECT_TRUE(f.waiting);
  ASSERT_TRUE(f.waited);
  // The test does not set this duration, so it can ask no more than that it is not negative.
  EXPECT_GE(f.no_input, std::chrono::nanoseconds(0));
  EXPECT_EQ(f.proc_stamp, "stamp-9");
  EXPECT_EQ(f.claude_record, RecordRead(record));
  EXPECT_EQ(f.note, NoteRead(note));
  EXPECT_EQ(f.first_note_n, 41u);
}

TEST(RestartFacts, HandleValuesAsTheyAre) {
  struct Case {
    const char* name;
    Activity activity;
    bool waits;          // the restart state knows when the waiting began
    std::uint8_t older;  // carried unchanged, also when the decision would refuse it
    bool ended;
    bool want_waiting;
  };
  // The rows keep facts apart that could be mixed up. Running with a known waiting time still
  // gives `waiting` false, and the unknown row is ended without its activity being Dead. The 255
  // is the largest value of uint8_t, so the number may be neither capped nor narrowed on its way.
  const Case cases[] = {
      {"waiting", Activity::Waiting, true, 1, false, true},
      {"working", Activity::Working, false, 2, false, false},
      {"active", Activity::Active, false, 0, false, false},
      {"running, waiting time known", Activity::Running, true, 1, false, false},
      {"dead", Activity::Dead, false, 1, true, false},
      {"unknown", Activity::Unknown, false, 255, true, false},
  };
  for (const auto& c : cases) {
    auto m = make(c.activity);
    session::set_waiting(*m.handle.cells, c.waits);
    m.handle.older_plugins = c.older;
    m.handle.cells->ended.store(c.ended);
    // Default-made caller and watched facts bring no stamp and no first note, and the handle was
    // given no conversation, so the last three checks below expect empty values in each row.
    const auto f = restart_inputs(m.handle, {}, {}, std::unexpected(RecordTrouble::Unread),
                                  std::unexpected(NoteTrouble::Unread));
    EXPECT_EQ(f.waiting, c.want_waiting) << c.name;
    EXPECT_EQ(f.waited.has_value(), c.waits) << c.name;
    EXPECT_EQ(f.older_plugins, c.older) << c.name;
    EXPECT_EQ(f.ended, c.ended) << c.name;
    EXPECT_FALSE(f.conversation) << c.name;
    EXPECT_FALSE(f.proc_stamp) << c.name;
    EXPECT_FALSE(f.first_note_n) << c.name;
  }
}

TEST(RestartFacts, MissingFilesKeepTheirReasons) {
  // Most rows pair reasons that differ between the two files, such as Unreadable with NotAFile, so
  // one reason standing in for the other would show.
  const std::pair<RecordTrouble, NoteTrouble> rows[] = {
      {RecordTrouble::Unread, NoteTrouble::Unread},       {RecordTrouble::Missing, NoteTrouble::Missing},
      {RecordTrouble::Unreadable, NoteTrouble::NotAFile}, {RecordTrouble::Missing, NoteTrouble::TooLong},
      {RecordTrouble::Unreadable, NoteTrouble::Unreadable}, {RecordTrouble::Missing, NoteTrouble::Version},
      {RecordTrouble::Unread, NoteTrouble::Future},
  };
  auto m = make(Activity::Waiting);
  for (const auto& [record, note] : rows) {
    const auto f = restart_inputs(m.handle, {}, {}, std::unexpected(record), std::unexpected(note));
    // Reading error() of an expected that holds a value is undefined, so the test has to stop here
    // if a value came back.
    ASSERT_FALSE(f.claude_record.has_value());
    EXPECT_EQ(static_cast<int>(f.claude_record.error()), static_cast<int>(record));
    ASSERT_FALSE(f.note.has_value());
    EXPECT_EQ(static_cast<int>(f.note.error()), static_cast<int>(note));
  }
}

TEST(RestartFacts, ResultHoldsCopies) {
  auto m = make(Activity::Waiting);
  session::set_waiting(*m.handle.cells, true);
  m.handle.conversation = "before";
  CallerFacts caller{true, true, std::string("stamp")};
  Watched watched{7, true};
  // The record and the note are temporaries that end with this statement. Reading f.note->why at
  // the end of the test works only because the result owns its strings.
  auto f = restart_inputs(m.handle, caller, watched, ClaudeRecord{"before", "stamp", true, false},
                          Note{"before", {"busy"}, {}, 8, false});
  // Taken before any source changes, as the state to compare with once the handle, the caller
  // facts and the watched facts have all been altered.
  const auto kept = f;
  m.handle.conversation = "after";
  m.handle.older_plugins = 1;
  m.handle.cells->ended.store(true);
  // The activity changes through its sending end, while the other facts of the handle are written
  // directly.
  m.ends.activity.send(Activity::Working);
  session::set_waiting(*m.handle.cells, false);
  caller.proc_stamp = "other";
  caller.updater_on = false;
  watched.first_note_n = 99;
  watched.tried = false;
  EXPECT_EQ(f, kept);
  // Literal values are checked as well because a pointer shared by `f` and `kept` would compare
  // equal even after its target had changed.
  EXPECT_EQ(f.conversation, "before");
  EXPECT_TRUE(f.tried);
  EXPECT_TRUE(f.restart_put_off);
  EXPECT_EQ(f.note->why, std::vector<std::string>{"busy"});
}

}  // namespace
}  // namespace ombrel_runner::auto_restart
