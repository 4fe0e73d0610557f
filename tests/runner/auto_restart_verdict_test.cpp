// The ladder of the automatic restart, rung by rung and at its boundaries;
// the log forms of its holds; the task's memory; and the gathering, which
// reads the outside files only for a session past the cheap rungs.
#include <gtest/gtest.h>

#include <functional>

#include "common/debug_form.hpp"
#include "runner/auto_restart/verdict.hpp"
#include "runner/plugins/plugins.hpp"
#include "support.hpp"

namespace debug = ombrel_config_common::debug;

namespace ombrel_runner::auto_restart {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using K = Hold::Kind;

// Facts that pass every rung.
RestartFacts going() {
  // The values depend on each other: "conv" must agree between session, record and note, "stamp"
  // between process and record, and the note's 5 must exceed the first count of 4. The 400 s lie
  // above the 300 s minimum and the 10 s below the note's limit of 150 s. Changing one value
  // therefore trips a single rung.
  RestartFacts f;
  f.updater_on = true;
  f.older_plugins = 1;
  f.conversation = "conv";
  f.waiting = true;
  f.waited = seconds(400);
  f.no_input = seconds(400);
  f.proc_stamp = "stamp";
  f.claude_record = ClaudeRecord{"conv", "stamp", true, false};
  f.note = Note{"conv", {}, seconds(10), 5, true};
  f.first_note_n = 4;
  return f;
}

TEST(AutoRestartVerdict, EachRungHolds) {
  struct Case {
    const char* name;
    std::function<void(RestartFacts&)> change;
    std::optional<Hold> want;
  };
  // An empty want means that the restart may go ahead. The default facts fail several rungs at
  // once and still give Off, which puts that rung first. The waiting time and the time since input
  // each need a full 300 s, and 299.9 s is not rounded up. A note may be exactly 150 s old, but
  // not a nanosecond more.
  const Case cases[] = {
      {"all pass", [](RestartFacts&) {}, std::nullopt},
      {"updater off, nothing else passes", [](RestartFacts& f) { f = RestartFacts{}; }, Hold::of(K::Off)},
      {"updater off", [](RestartFacts& f) { f.updater_on = false; }, Hold::of(K::Off)},
      {"not marked", [](RestartFacts& f) { f.older_plugins = 0; }, Hold::of(K::NotOutdated)},
      {"ended", [](RestartFacts& f) { f.ended = true; }, Hold::of(K::Ended)},
      {"no conversation", [](RestartFacts& f) { f.conversation.reset(); }, Hold::of(K::NoConversation)},
      {"tried", [](RestartFacts& f) { f.tried = true; }, Hold::of(K::Tried)},
      {"put off", [](RestartFacts& f) { f.restart_put_off = true; }, Hold::of(K::PutOff)},
      {"not waiting", [](RestartFacts& f) { f.waiting = false; }, Hold::of(K::NotWaiting)},
      {"no waiting time", [](RestartFacts& f) { f.waited.reset(); }, Hold::of(K::NotWaiting)},
      {"waited 299 s", [](RestartFacts& f) { f.waited = seconds(299); f.no_input = seconds(3600); },
       Hold::of(K::WaitedShort)},
      {"waited 299.9 s", [](RestartFacts& f) { f.waited = milliseconds(299'900); }, Hold::of(K::WaitedShort)},
      {"waited 300 s", [](RestartFacts& f) { f.waited = seconds(300); }, std::nullopt},
      {"input 299.9 s ago", [](RestartFacts& f) { f.no_input = milliseconds(299'900); }, Hold::of(K::InputLately)},
      {"input 300 s ago", [](RestartFacts& f) { f.no_input = seconds(300); }, std::nullopt},
      {"not followed", [](RestartFacts& f) { f.proc_stamp.reset(); }, Hold::of(K::NotFollowed)},
      {"no record", [](RestartFacts& f) { f.claude_record = std::unexpected(RecordTrouble::Missing); },
       Hold::no_record(RecordTrouble::Missing)},
      {"another process", [](RestartFacts& f) { f.claude_record->proc_start = "stamp2"; },
       Hold::of(K::AnotherProcess)},
      {"another conversation", [](RestartFacts& f) { f.claude_record->session_id = "other"; },
       Hold::of(K::AnotherConversation)},
      {"not idle", [](RestartFacts& f) { f.claude_record->idle = false; }, Hold::of(K::NotIdle)},
      {"bridged", [](RestartFacts& f) { f.claude_record->bridged = true; }, Hold::of(K::RemoteControl)},
      {"no word", [](RestartFacts& f) { f.note = std::unexpected(NoteTrouble::TooLong); },
       Hold::no_word(NoteTrouble::TooLong)},
      {"word 150 s old", [](RestartFacts& f) { f.note->age = seconds(150); }, std::nullopt},
      {"word 150 s and 1 ns old", [](RestartFacts& f) { f.note->age = seconds(150) + nanoseconds(1); },
       Hold::of(K::OldWord)},
      {"word 151 s old", [](RestartFacts& f) { f.note->age = seconds(151); }, Hold::of(K::OldWord)},
      {"another's word", [](RestartFacts& f) { f.note->session = "other"; }, Hold::of(K::AnothersWord)},
      {"no first word", [](RestartFacts& f) { f.first_note_n.reset(); }, Hold::of(K::Unproven)},
      {"same count", [](RestartFacts& f) { f.note->n = 4; }, Hold::of(K::Unproven)},
      {"taken", [](RestartFacts& f) { f.note->free = false; f.note->why = {"a"}; }, Hold::taken({"a"})},
  };
  for (const auto& c : cases) {
    // Each case starts from fresh passing facts, so no change carries over into the next one.
    auto f = going();
    c.change(f);
    EXPECT_EQ(decide(f), c.want) << c.name;
  }
}

TEST(AutoRestartVerdict, LogForms) {
  // A hold that carries a detail prints it in parentheses; a plain kind prints its name alone.
  EXPECT_EQ(debug::to_debug(Hold::no_record(RecordTrouble::Missing)), "NoRecord(Missing)");
  EXPECT_EQ(debug::to_debug(Hold::no_word(NoteTrouble::TooLong)), "NoWord(TooLong)");
  EXPECT_EQ(debug::to_debug(Hold::taken({"a", "b"})), R"(Taken(["a", "b"]))");
  EXPECT_EQ(debug::to_debug(Hold::of(K::NotIdle)), "NotIdle");
}

TEST(AutoRestartVerdict, TriedAskesTheMemory) {
  Seen seen;
  // A restarted conversation is remembered with the plugins it was restarted for, a failed one
  // without any.
  seen.restarted["c1"] = {"linker", "updater"};
  seen.failed.insert("c2");
  EXPECT_FALSE(seen.tried(std::nullopt, {}));
  // One plugin more makes a different list, so the conversation may be tried again.
  EXPECT_FALSE(seen.tried("c1", {"linker", "updater", "connector"}));
  EXPECT_TRUE(seen.tried("c1", {"linker", "updater"}));
  // The lists are compared in order: the same two names the other way round do not match.
  EXPECT_FALSE(seen.tried("c1", {"updater", "linker"}));
  // A failure counts whatever plugins are on, even none.
  EXPECT_TRUE(seen.tried("c2", {}));
  EXPECT_FALSE(seen.tried("c3", {"linker"}));
}

TEST(AutoRestartVerdict, HeldAnewTellsEachChangeOnce) {
  Seen seen;
  const auto id = session::SessionId::v4();
  const auto f = going();
  EXPECT_TRUE(seen.held_anew(id, f, Hold::no_word(NoteTrouble::TooLong)));
  // The hold's detail is part of the comparison: the kind is the same as before, but the trouble
  // went from TooLong to Missing, so it is told again.
  EXPECT_TRUE(seen.held_anew(id, f, Hold::no_word(NoteTrouble::Missing)));
  EXPECT_TRUE(seen.held_anew(id, f, Hold::of(K::NotIdle)));
  EXPECT_FALSE(seen.held_anew(id, f, Hold::of(K::NotIdle)));
  EXPECT_TRUE(seen.held_anew(id, f, Hold::taken({"a"})));
  EXPECT_TRUE(seen.held_anew(id, f, Hold::taken({"a", "b"})));
  // Recent input: a cheap rung holds, nothing is told and the memory goes.
  auto recent = f;
  recent.no_input = seconds(1);
  EXPECT_FALSE(seen.held_anew(id, recent, Hold::of(K::InputLately)));
  EXPECT_FALSE(seen.holds.contains(id));
  // This is the same hold as the last one told, yet it is news again because the cheap rung in
  // between erased the memory.
  EXPECT_TRUE(seen.held_anew(id, f, Hold::taken({"a", "b"})));
}

// A live handle that passes the cheap rungs, with its note and record in
// temporary folders.
struct VerdictScene {
  // Members are initialised in the order they are declared, so root and switches must stay above
  // plugins, which is built from both.
  test::TempDir root;
  std::shared_ptr<plugins::SwitchCell> switches =
      std::make_shared<plugins::SwitchCell>(plugins::Switches{{"updater", true}});
  std::shared_ptr<plugins::Plugins> plugins = std::make_shared<plugins::Plugins>(root / "plugins", switches);
  session::SessionHandle handle;
  session::TaskEnds ends;
  WatchedSession watched;
  // The scene's wall clock stands still between notes, so a note's age does not depend on the
  // speed of the test.
  WallTime now = WallClock::now();

  VerdictScene() {
    auto bell = std::make_shared<Doorbell>(test::io().get_executor());
    auto made = session::new_handle(session::SessionId::v4(), bell, session::Activity::Waiting);
    handle = std::move(made.first);
    ends = std::move(made.second);
    session::set_waiting(*handle.cells, true);
    {
      std::lock_guard lock(handle.cells->restart_mutex);
      // Both times are set 600 s back, well past the 300 s minimum, after set_waiting has marked
      // the session as waiting. The cells are written under restart_mutex.
      handle.cells->restart.last_input = session::MonoClock::now() - seconds(600);
      handle.cells->restart.waiting_since = session::MonoClock::now() - seconds(600);
    }
    handle.older_plugins = 1;
    handle.conversation = "conv";
    handle.pid = 4242;
    // The second value must equal the handle's pid, or the session counts as not followed.
    handle.process_start_token = std::pair<std::string, std::uint32_t>{"stamp", 4242};
    watched.plugins = plugins;
    watched.claude_home = root / "claude";
    // With 4 as the first count, a note with n 5 counts as newer.
    watched.first_word_n = 4;
    // The lambda holds this and reads now at each call, so write_note's change takes effect at
    // once. A copied or moved scene would still read the old object's clock.
    watched.clocks.wall = [this] { return now; };
    fs::create_directories(root / "claude/sessions");
    fs::create_directories(root / "updater");
  }
  void write_record(const std::string& text) { test::write_file(root / "claude/sessions/4242.json", text); }
  void write_note(const std::string& text) {
    test::write_file(plugins->note_of(handle.session_id), text);
    // The clock is moved on after the write; left at its earlier value, it would make the new note
    // look like one from the future.
    now = WallClock::now();
  }

  std::optional<Hold> verdict() {
    return test::run_async<std::optional<Hold>>([this]() { return verdict_of(watched, handle); });
  }
};

TEST(AutoRestartVerdict, VerdictReadsBothFiles) {
  VerdictScene s;
  s.write_record(R"({"sessionId":"conv","status":"idle","procStart":"stamp"})");
  // The record is good and no note exists yet, so the missing note is what holds the session.
  EXPECT_EQ(s.verdict(), Hold::no_word(NoteTrouble::Missing));
  s.write_note(R"({"v":1,"session":"conv","n":5,"free":false,"why":["a","b"]})");
  EXPECT_EQ(s.verdict(), Hold::taken({"a", "b"}));
  s.write_note(R"({"v":1,"session":"conv","n":5,"free":true})");
  EXPECT_EQ(s.verdict(), std::nullopt);
  // The pool's worker runs the same job.
  s.watched.pool = std::make_shared<ombrel_config_common::async::BlockingPool>(1);
  // Without a pool the same files gave the same answer just before, so the pool changes where the
  // reading runs and not its result.
  EXPECT_EQ(s.verdict(), std::nullopt);
  // A followed instance that is not the child's own process is not followed.
  s.handle.process_start_token->second = 1;
  // The token now names process 1 while the handle's pid is 4242. Both files are still good, so
  // this mismatch alone holds the session.
  EXPECT_EQ(s.verdict(), Hold::of(K::NotFollowed));
}

TEST(AutoRestartVerdict, StoppingAndCheapRungsReadNoFile) {
  VerdictScene s;
  // Files that would fail loudly if they were read: a pipe where the record
  // is, a folder where the note is.
  ASSERT_EQ(::mkfifo((s.root / "claude/sessions/4242.json").c_str(), 0600), 0);
  // Making a folder at the note's own path means that a reading there could not find a plain file.
  fs::create_directories(s.plugins->note_of(s.handle.session_id));
  s.watched.stop_gate.stop();
  EXPECT_EQ(s.verdict(), Hold::of(K::Stopping));
  // A new gate replaces the stopped one, so that the following verdicts get past Stopping.
  s.watched.stop_gate = state::StopGate{};
  s.switches->store({{"updater", false}});
  EXPECT_EQ(s.verdict(), Hold::of(K::Off));
  s.switches->store({});
  EXPECT_EQ(s.verdict(), Hold::of(K::Off));  // the updater is off unless switched on
  s.switches->store({{"updater", true}});
  s.handle.older_plugins = 0;
  EXPECT_EQ(s.verdict(), Hold::of(K::NotOutdated));
  // The facts are gathered directly here, because the verdict alone would not show whether the
  // files had been touched. Unread in both places says that the gathering ended before them.
  const auto facts = test::run_async<RestartFacts>([&]() { return facts_of(s.watched, s.handle); });
  EXPECT_EQ(facts.claude_record, RecordRead(std::unexpected(RecordTrouble::Unread)));
  EXPECT_EQ(facts.note, NoteRead(std::unexpected(NoteTrouble::Unread)));
  // Past the cheap rungs the pipe reads as unreadable without hanging.
  s.handle.older_plugins = 1;
  // The note's path is a folder and would be a fault too, but the record is judged first and gives
  // the answer.
  EXPECT_EQ(s.verdict(), Hold::no_record(RecordTrouble::Unreadable));
}

TEST(AutoRestartVerdict, PutOffForThePluginsOnNow) {
  VerdictScene s;
  // The put-off is stored with the plugins switched on at this moment, and holds only while that
  // set stays the same.
  s.handle.put_restart_off(s.plugins->on());
  EXPECT_EQ(s.verdict(), Hold::of(K::PutOff));
  // Storing "linker" as off changes the set, so a linker that the switches do not name counts as
  // on, unlike the updater.
  s.switches->store({{"updater", true}, {"linker", false}});
  // This scene never writes a record, so Missing shows that the verdict got past the put-off and
  // went on to the files.
  EXPECT_EQ(s.verdict(), Hold::no_record(RecordTrouble::Missing));
}

}  // namespace
}  // namespace ombrel_runner::auto_restart
