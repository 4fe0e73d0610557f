// The two outside files of the automatic restart, written by hand into a
// temporary folder: the updater plugin's note and Claude Code's record of a
// running instance; the sweep of stale notes and the preparation of a
// note's place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "runner/auto_restart/note.hpp"
#include "support.hpp"

namespace ombrel_runner::auto_restart {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The file's modification time as a wall-clock instant.
WallTime mtime(const fs::path& p) {
  // A failed lstat only records a test failure; the zeroed st then yields the epoch, so the caller
  // still gets a value. Because lstat does not follow links, a link would give its own time.
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  // Seconds and nanoseconds are summed before the cast, so only what is finer than WallClock's
  // tick is dropped.
  return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The ASSERT inside leaves this helper alone: after a failure the calling test is marked failed
// but runs on.
void set_mtime(const fs::path& p, WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The first entry is the access time, the second the modification time. 1'500'000'000 ns, for
  // example, splits into 1 s and 500'000'000 ns. An instant before 1970 would give a negative
  // remainder, which utimensat refuses.
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

constexpr const char* kGood = R"({"v":1,"session":"conv-1","n":7,"free":false,"why":["a","b"]})";

TEST(AutoRestartNote, ReadsAGoodNoteWithItsAge) {
  test::TempDir dir;
  const auto p = dir / "n.json";
  test::write_file(p, kGood);
  // The clock is derived from the file's own time, so the age is exactly 3 s however slowly the
  // test runs.
  const auto got = note::read(p, mtime(p) + seconds(3));
  ASSERT_TRUE(got) << static_cast<int>(got.error());
  EXPECT_EQ(*got, (Note{"conv-1", {"a", "b"}, seconds(3), 7, false}));
}

TEST(AutoRestartNote, NoteFaults) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<NoteTrouble> want;  // none: reads
  };
  // The text stops inside the string value of an unknown key, so it can be padded to any length
  // and still be a valid note.
  const std::string pad = R"({"v":1,"session":"c","n":1,"free":true,"x":")";
  // The 2 stands for the closing quote and brace. With the 44 bytes of pad, sized(4096) adds 4050
  // fillers: 44 + 4050 + 2 = 4096. A total below 46 would wrap around in the unsigned subtraction.
  const auto sized = [&](std::size_t total) { return pad + std::string(total - pad.size() - 2, 'x') + "\"}"; };
  // The size limit is inclusive. A version of another number is told apart from one of the wrong
  // type: 2 gives Version, 1.0 gives Unreadable. Only "why" may be left off, and the array form
  // takes its values in the order v, session, n, free, why.
  const Case cases[] = {
      {"exactly 4096 bytes", sized(4096), std::nullopt},
      {"4097 bytes", sized(4097), NoteTrouble::TooLong},
      {"v 2", R"({"v":2,"session":"c","n":1,"free":true})", NoteTrouble::Version},
      {"v 1.0", R"({"v":1.0,"session":"c","n":1,"free":true})", NoteTrouble::Unreadable},
      {"no why", R"({"v":1,"session":"c","n":1,"free":true})", std::nullopt},
      {"no free", R"({"v":1,"session":"c","n":1})", NoteTrouble::Unreadable},
      {"key twice", R"({"v":1,"session":"c","n":1,"n":2,"free":true})", NoteTrouble::Unreadable},
      {"trailing text", R"({"v":1,"session":"c","n":1,"free":true} x)", NoteTrouble::Unreadable},
      {"trailing blank", "{\"v\":1,\"session\":\"c\",\"n\":1,\"free\":true}\n ", std::nullopt},
      {"unknown key", R"({"v":1,"session":"c","n":1,"free":true,"later":{"a":[1]}})", std::nullopt},
      {"array, why left off", R"([1,"c",1,true])", std::nullopt},
      {"array of five", R"([1,"c",1,false,["r"]])", std::nullopt},
      {"n negative", R"({"v":1,"session":"c","n":-1,"free":true})", NoteTrouble::Unreadable},
      {"half written", R"({"v":1,"session":"c","n)", NoteTrouble::Unreadable},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const auto p = dir / "n.json";
    test::write_file(p, c.text);
    // Reading at the file's own modification time makes the age zero, so no case can fail for
    // being in the future.
    const auto got = note::read(p, mtime(p));
    if (c.want) {
      EXPECT_EQ(got, NoteRead(std::unexpected(*c.want))) << c.name;
    } else {
      // The message is evaluated only when the check fails, which is when got really holds an
      // error.
      EXPECT_TRUE(got) << c.name << ": " << static_cast<int>(got.error());
    }
  }
}

TEST(AutoRestartNote, WhatIsNotAPlainFile) {
  test::TempDir dir;
  const auto good = dir / "good.json";
  test::write_file(good, kGood);
  // The link leads to a note that would read well, so being a link is the only ground for refusing
  // it.
  fs::create_symlink(good, dir / "link.json");
  fs::create_directory(dir / "folder.json");
  ::mkfifo((dir / "pipe.json").c_str(), 0600);
  const auto now = mtime(good) + seconds(1);
  EXPECT_EQ(note::read(dir / "link.json", now), NoteRead(std::unexpected(NoteTrouble::NotAFile)));
  EXPECT_EQ(note::read(dir / "folder.json", now), NoteRead(std::unexpected(NoteTrouble::NotAFile)));
  // An ordinary blocking open of a pipe without a writer would wait forever, so this also shows
  // that the reader does not hang.
  EXPECT_EQ(note::read(dir / "pipe.json", now), NoteRead(std::unexpected(NoteTrouble::NotAFile)));
  EXPECT_EQ(note::read(dir / "none.json", now), NoteRead(std::unexpected(NoteTrouble::Missing)));
  // A second name for the same file: the note could be changed through it.
  ASSERT_TRUE(note::read(good, now));
  fs::create_hard_link(good, dir / "hard.json");
  // The note is asked for by its first name, which read well just above; the link count alone
  // turns it down.
  EXPECT_EQ(note::read(good, now), NoteRead(std::unexpected(NoteTrouble::NotAFile)));
}

TEST(AutoRestartNote, AFutureModificationTime) {
  test::TempDir dir;
  const auto p = dir / "n.json";
  test::write_file(p, kGood);
  const auto m = mtime(p);
  // One second ahead of the clock is already Future, while a time equal to the clock is accepted
  // with age zero.
  EXPECT_EQ(note::read(p, m - seconds(1)), NoteRead(std::unexpected(NoteTrouble::Future)));
  const auto now = note::read(p, m);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->age, std::chrono::nanoseconds(0));
}

// The plugin rewrites its note while the runner reads: a note written just
// after the runner read its clock is read again, not taken for a future one;
// a note still ahead of a fresh reading stays `Future`.
TEST(AutoRestartNote, TheReadJobReadsANoteWrittenMeanwhileAgain) {
  test::TempDir dir;
  const auto p = dir / "n.json";
  test::write_file(p, kGood);
  const auto written = mtime(p);
  // The first reading lies 1 s before the note was written, the second 2 s after it.
  std::vector<WallTime> readings{written - seconds(1), written + seconds(2)};
  std::size_t calls = 0;
  // The index stops at the last entry, so a surplus call repeats that reading instead of running
  // past the vector, and calls still counts it.
  const auto wall = [&] { return readings[std::min(calls++, readings.size() - 1)]; };
  const auto [record, note] = read_both(dir.path(), p, 1, wall);
  ASSERT_TRUE(note);
  // The age comes from the second reading: written + 2 s less written. An age taken from the first
  // would be negative.
  EXPECT_EQ(note->age, seconds(2));
  EXPECT_EQ(calls, 2u);

  // This clock never moves on, so a repeated reading finds the note still 1 s ahead.
  const auto fixed = [&] { return written - seconds(1); };
  EXPECT_EQ(read_both(dir.path(), p, 1, fixed).second, NoteRead(std::unexpected(NoteTrouble::Future)));
}

TEST(AutoRestartNote, ClaudeRecords) {
  struct Case {
    const char* name;
    std::string text;
    RecordRead want;
  };
  const auto bad = std::unexpected(RecordTrouble::Unreadable);
  // The expected fields are session, process start, idle and bridged. "idle" matches in either
  // case but is not trimmed. A procStart of the wrong type becomes empty rather than a fault,
  // whereas sessionId and status are required. An empty bridgeSessionId counts as bridged, a null
  // one does not.
  const Case cases[] = {
      {"idle", R"({"pid":1,"sessionId":"s","status":"idle","procStart":"123"})", ClaudeRecord{"s", "123", true, false}},
      {"IDLE", R"({"sessionId":"s","status":"IDLE"})", ClaudeRecord{"s", "", true, false}},
      {"idle and a blank", R"({"sessionId":"s","status":"idle "})", ClaudeRecord{"s", "", false, false}},
      {"busy", R"({"sessionId":"s","status":"busy"})", ClaudeRecord{"s", "", false, false}},
      {"bridge null", R"({"sessionId":"s","status":"idle","bridgeSessionId":null})",
       ClaudeRecord{"s", "", true, false}},
      {"bridge empty", R"({"sessionId":"s","status":"idle","bridgeSessionId":""})", ClaudeRecord{"s", "", true, true}},
      {"procStart a number", R"({"sessionId":"s","status":"idle","procStart":5})", ClaudeRecord{"s", "", true, false}},
      {"no status", R"({"sessionId":"s"})", bad},
      {"status a number", R"({"sessionId":"s","status":1})", bad},
      {"no sessionId", R"({"status":"idle"})", bad},
      {"an array", R"(["s","idle"])", bad},
      {"trailing text", R"({"sessionId":"s","status":"idle"}x)", bad},
      {"sessionId twice", R"({"sessionId":"s","sessionId":"t","status":"idle"})", bad},
  };
  test::TempDir home;
  fs::create_directories(home / "sessions");
  for (const auto& c : cases) {
    // The record's file is named after the process id, and each case overwrites the one before it.
    test::write_file(home / "sessions/4242.json", c.text);
    EXPECT_EQ(record_of(home.path(), 4242), c.want) << c.name;
  }
  EXPECT_EQ(record_of(home.path(), 4243), RecordRead(std::unexpected(RecordTrouble::Missing)));
}

TEST(AutoRestartNote, SweepKeepsLiveAndFreshNotes) {
  test::TempDir dir;
  const std::string live = "0196f4a4-1111-7000-8000-000000000001";
  const std::string gone = "0196f4a4-1111-7000-8000-000000000002";
  const std::string young = "0196f4a4-1111-7000-8000-000000000003";
  // Two names are there to be spared: one with another extension, and one that is nothing but the
  // extension.
  for (const auto& name : {live + ".json", gone + ".json", young + ".json", std::string("notes.txt"),
                           std::string(".json")})
    test::write_file(dir / name, "{}");
  fs::create_directory(dir / "folder.json");
  const auto now = mtime(dir / (live + ".json")) + seconds(1000);
  // With a limit of 150 s, 151 s is just too old and 149 s just young enough. The live note is
  // made old as well, so only its id can save it.
  for (const auto& name : {live + ".json", gone + ".json", std::string("notes.txt"), std::string(".json")})
    set_mtime(dir / name, now - seconds(151));
  set_mtime(dir / (young + ".json"), now - seconds(149));
  set_mtime(dir / "folder.json", now - seconds(151));
  // Of the entries older than the limit, only the .json file named after a session outside the
  // live set goes; the folder stays despite its name and age.
  note::sweep(dir.path(), {live}, now, seconds(150));
  EXPECT_TRUE(fs::exists(dir / (live + ".json")));
  EXPECT_FALSE(fs::exists(dir / (gone + ".json")));
  EXPECT_TRUE(fs::exists(dir / (young + ".json")));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / ".json"));
  EXPECT_TRUE(fs::exists(dir / "folder.json"));
  note::sweep(dir / "absent", {}, now, seconds(150));  // nothing to list: nothing happens
}

TEST(AutoRestartNote, MadeReadyClosesTheFolderAndRemovesAnOldNote) {
  test::TempDir dir;
  const auto notes = dir / "updater";
  fs::create_directory(notes);
  ::chmod(notes.c_str(), 0755);
  const auto p = notes / "0196f4a4-1111-7000-8000-000000000001.json";
  test::write_file(p, kGood);
  // Success hands back the path as text. The old note is gone afterwards, so an earlier run's word
  // cannot be read as a new one.
  EXPECT_EQ(note::made_ready(p), p.native());
  EXPECT_FALSE(fs::exists(p));
  struct stat st{};
  ASSERT_EQ(::stat(notes.c_str(), &st), 0);
  // The mask drops the file type bits. The folder began as 0755, so 0700 proves that an existing
  // folder is closed too.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Missing folders are made; a note path that is no UTF-8 is not handed on.
  EXPECT_TRUE(note::made_ready(dir / "a/b/updater/x.json"));
  EXPECT_FALSE(note::made_ready(dir / "updater" / "\xff.json"));
  // A bare file name has no folder to prepare and is refused.
  EXPECT_FALSE(note::made_ready("x.json"));
}

}  // namespace
}  // namespace ombrel_runner::auto_restart
