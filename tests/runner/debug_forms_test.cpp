// The debug forms of the runner's values in log lines: restart holds and
// refusals, resume blocks and session states.
#include <gtest/gtest.h>

#include "common/debug_form.hpp"
#include "common/log_capture.hpp"
#include "runner/auto_restart/hold.hpp"
#include "runner/auto_restart/not_restarted.hpp"
#include "runner/launch/resume_block.hpp"
#include "runner/session/states.hpp"

namespace ombrel_config_common::debug {
namespace {

using ombrel_runner::auto_restart::Hold;
using ombrel_runner::auto_restart::NoteTrouble;
using ombrel_runner::auto_restart::RecordTrouble;
using ombrel_runner::auto_restart::NotRestarted;

// A kind without a payload prints as its bare name; a payload follows in parentheses. Strings
// inside a list are quoted with inner quotes escaped, and an empty list still shows as [].
TEST(DebugForm, HoldsAndRestartRefusals) {
  EXPECT_EQ(to_debug(Hold::of(Hold::Kind::Off)), "Off");
  EXPECT_EQ(to_debug(Hold::of(Hold::Kind::AnotherConversation)), "AnotherConversation");
  EXPECT_EQ(to_debug(Hold::of(Hold::Kind::Stopping)), "Stopping");
  EXPECT_EQ(to_debug(Hold::no_record(RecordTrouble::Unreadable)), "NoRecord(Unreadable)");
  EXPECT_EQ(to_debug(Hold::no_word(NoteTrouble::NotAFile)), "NoWord(NotAFile)");
  EXPECT_EQ(to_debug(Hold::taken({"busy", "a \"b\""})), R"(Taken(["busy", "a \"b\""]))");
  EXPECT_EQ(to_debug(Hold::taken({})), "Taken([])");

  // One value has two texts: message() gives a sentence, and to_debug gives the form for log
  // lines.
  struct Case {
    NotRestarted n;
    std::string message, form;
  };
  // A refusal that wraps a hold puts the hold's debug form into its message, so a change to those
  // forms also changes message(). In the doubled Taken the outer one is the refusal and the inner
  // one the hold. Unfit and Ended hand their own text on as the message and quote it in the form.
  const Case cases[] = {
      {NotRestarted::of(NotRestarted::Kind::Unknown), "unknown session", "Unknown"},
      {NotRestarted::of(NotRestarted::Kind::Busy), "that session is being restarted", "Busy"},
      {NotRestarted::of(NotRestarted::Kind::Updating), "the runner is being updated right now — try again in a moment",
       "Updating"},
      {NotRestarted::taken(Hold::no_word(NoteTrouble::Missing)), "the session is in use: NoWord(Missing)",
       "Taken(NoWord(Missing))"},
      {NotRestarted::taken(Hold::of(Hold::Kind::OldWord)), "the session is in use: OldWord", "Taken(OldWord)"},
      {NotRestarted::taken(Hold::taken({"compacting"})), R"(the session is in use: Taken(["compacting"]))",
       R"(Taken(Taken(["compacting"])))"},
      {NotRestarted::unfit("no such type"), "no such type", R"(Unfit("no such type"))"},
      {NotRestarted::of(NotRestarted::Kind::StillRunning), "the session's process did not end, so it was not restarted",
       "StillRunning"},
      {NotRestarted::ended("gone"), "gone", R"(Ended("gone"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.n.message(), c.message);
    EXPECT_EQ(to_debug(c.n), c.form);
  }
}

TEST(DebugForm, ResumeBlocksAndSessionStates) {
  using ombrel_runner::resume_guard::Lingering;
  using ombrel_runner::resume_guard::ResumeBlock;
  EXPECT_EQ(to_debug(ResumeBlock::owned()), "Owned");
  // Blocks that carry values print them by field name in braces, with numbers bare and strings
  // quoted.
  EXPECT_EQ(to_debug(ResumeBlock::external(42, "claude")), R"(External { pid: 42, name: "claude" })");
  EXPECT_EQ(to_debug(ResumeBlock::running(7)), "Running { pid: 7 }");
  // The optional last field prints as Some(...) when set and as None when not, so a log line shows
  // which it was and the field is not left out.
  EXPECT_EQ(to_debug(ResumeBlock::elsewhere("box", "claude", "/r/1.json", Lingering::Held)),
            R"(Elsewhere { domain: "box", name: "claude", record: "/r/1.json", lingering: Some(Held) })");
  EXPECT_EQ(to_debug(ResumeBlock::elsewhere("box", "c", "r", std::nullopt)),
            R"(Elsewhere { domain: "box", name: "c", record: "r", lingering: None })");

  EXPECT_EQ(to_debug(ombrel_runner::session::StepCause::Work), "Work");
  EXPECT_EQ(to_debug(ombrel_runner::session::StepCause::UserInterrupt), "UserInterrupt");
  EXPECT_EQ(to_debug(ombrel_runner::session::StepCause::Muted), "Muted");
  EXPECT_EQ(to_debug(ombrel_runner::session::TitleState::Idle), "Idle");
  // The same wrapping applies to an optional passed directly; a plain enum value such as Dead
  // below has none.
  EXPECT_EQ(to_debug(std::optional<ombrel_proto::SessionActivity>(ombrel_proto::SessionActivity::Waiting)),
            "Some(Waiting)");
  EXPECT_EQ(to_debug(ombrel_proto::SessionActivity::Dead), "Dead");
}

// The capture has to exist before the event is logged. The line has level, target and message
// first, then the fields as name=form in the order given. The level is padded to five characters,
// hence the blank before INFO, and a default session id shows as all zeros.
TEST(DebugForm, LogFieldsShowTheForm) {
  ombrel_test::LogCapture log("info");
  namespace logging = ombrel_config_common::logging;
  logging::event(logging::Level::info, "ombrel_runner::auto_restart", "the announced restart is off",
                 {{"session", shown(SessionIdOf{})}, {"hold", shown(Hold::no_record(RecordTrouble::Missing))}});
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{" INFO ombrel_runner::auto_restart: the announced restart is off "
                                     "session=SessionId(00000000-0000-0000-0000-000000000000) hold=NoRecord(Missing)"});
}

}  // namespace
}  // namespace ombrel_config_common::debug
