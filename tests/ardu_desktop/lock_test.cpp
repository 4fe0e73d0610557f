/*
 * Checks how a start takes the lock on a state root, what it reports when another process already
 * has it, and what a second start then does. Holder plays the other process by running the flock
 * program on the root's app.lock, while write_edition stores the record that tells which edition
 * is holding it. Tests of a held root write that record first, then start the Holder, and only
 * then ask for the lock. The roots are temporary, so no lock or record carries over from one case
 * to the next. The flock program has to be installed for the tests that use a lock held by another
 * process.
 */
#include "ardu_desktop/lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "microstore/store.hpp"
#include "temp_dir.hpp"

namespace {

namespace desktop = ombrel_ardu_desktop::desktop;
using namespace std::chrono_literals;

// flock(1) holding `<root>/locks/app.lock` until killed (it becomes the
// sleeping process itself, so nothing else keeps the lock): another process, as
// another edition's app would be.
class Holder {
 public:
  // Returns once the lock is held, or adds a test failure if the child ended first, so a test may
  // count on a held root right after it.
  explicit Holder(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "locks");
    const std::string lock = (root / "locks" / "app.lock").string();
    pid_ = ::fork();
    // execlp comes back only on failure. The child then leaves through _exit, which skips the exit
    // handlers and buffers it copied from the test program.
    if (pid_ == 0) {
      ::execlp("flock", "flock", "--no-fork", lock.c_str(), "sleep", "60", nullptr);
      ::_exit(127);
    }
    // Wait until the lock is really taken: `flock -n` fails once it is.
    while (std::system(("flock -n " + lock + " true").c_str()) == 0) {
      // With WNOHANG this gives 0 while the child runs and its number once it has ended. The child
      // is then already reaped, so pid_ is cleared to keep quit from signalling a number the
      // system may have reused.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "flock(1) ended without taking the lock";
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Holder() { quit(); }
  // Waits for the killed process, so its descriptor is closed and the lock free by the time this
  // returns.
  void quit() {
    // Makes a second call harmless, as when the destructor follows an explicit quit. It also
    // covers a failed fork: kill with -1 would signal every process it is allowed to.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// An assertion that fails here leaves only this helper; the calling test goes on.
void write_edition(const std::filesystem::path& root, const char* value) {
  auto store = ombrel_microstore::Store::open(root, "app");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("edition", value));
}

// Asks for no further attempt, whatever the outcome was.
const desktop::RetryRule kNever = [](const desktop::LockOutcome&) { return false; };

TEST(DataLock, AFreeRootIsTakenAndTheRecordNamesThisEdition) {
  ombrel_test::TempDir root;
  auto outcome = desktop::lock_data(root.path(), 5000ms, kNever);
  ASSERT_TRUE(std::holds_alternative<desktop::Locked>(outcome));
  EXPECT_EQ(std::get<desktop::Locked>(outcome).path, (root / "locks" / "app.lock").string());
  // Nothing in the test wrote this record, so lock_data itself must have stored it when it took
  // the lock.
  std::ifstream record(root / "store" / "app" / "edition");
  std::string text((std::istreambuf_iterator<char>(record)), {});
  EXPECT_EQ(text, "ardu\n");
  // flock(1) sees it held.
  EXPECT_NE(std::system(("flock -n " + (root / "locks" / "app.lock").string() + " true").c_str()), 0);
}

TEST(DataLock, AHeldRootIsReportedByTheRecordOfItsHolder) {
  struct Case {
    const char* record;  // nullptr: no record
    const char* want;    // "same", "zan" or "unknown"
  };
  // The record has to match a known edition exactly: "Zan" fails on its capital letter, and "qel"
  // ends up the same as no record at all.
  const Case cases[] = {{"ardu", "same"}, {"zan", "zan"}, {"Zan", "unknown"}, {"qel", "unknown"}, {nullptr, "unknown"}};
  for (const auto& c : cases) {
    ombrel_test::TempDir root;
    if (c.record) write_edition(root.path(), c.record);
    Holder holder(root.path());
    auto outcome = desktop::lock_data(root.path(), 0ms, kNever);
    // HeldByOther carries an optional name; an empty one becomes "unknown" here so that each case
    // compares as a single string.
    std::string got = std::holds_alternative<desktop::HeldBySameEdition>(outcome) ? "same"
                      : std::holds_alternative<desktop::HeldByOther>(outcome)
                          ? std::get<desktop::HeldByOther>(outcome).holder.value_or("unknown")
                          : "other outcome";
    EXPECT_EQ(got, c.want) << (c.record ? c.record : "(no record)");
  }
}

TEST(DataLock, AHolderThatQuitsDuringTheWaitLetsTheNextAttemptWin) {
  ombrel_test::TempDir root;
  write_edition(root.path(), "zan");
  Holder holder(root.path());
  std::thread quitter([&] {
    std::this_thread::sleep_for(300ms);
    holder.quit();
  });
  // Being held by another edition counts as worth a retry. The holder quits after 300 ms, far
  // inside the limit of 30,000 ms, so a later attempt finds the lock free.
  auto outcome = desktop::lock_data(root.path(), 30'000ms, [](const desktop::LockOutcome& o) {
    return std::holds_alternative<desktop::HeldByOther>(o);
  });
  // Joined while holder still exists, because the thread uses it by reference; destroying a thread
  // that was not joined would end the program.
  quitter.join();
  EXPECT_TRUE(std::holds_alternative<desktop::Locked>(outcome));
}

TEST(DataLock, ARootWhereNoLockCanBeMadeIsNotLockable) {
  ombrel_test::TempDir temp;
  std::ofstream(temp / "file") << "not a folder";
  // The root is a regular file, so no locks folder can be made below it.
  auto outcome = desktop::lock_data(temp / "file", 5000ms, kNever);
  EXPECT_TRUE(std::holds_alternative<desktop::NotLockable>(outcome));
}

// The set-up hook's second attempt, for a second start of this edition.
TEST(DataLock, TheSecondAttemptOfASecondStartExitsOrGoesOn) {
  struct Case {
    const char* name;
    const char* record;  // the holder's edition; none: nobody holds the lock
    bool unlockable;     // the root is a file
    // No value means the start goes on; a value is the status to exit with.
    std::optional<int> exit;
    std::vector<std::string> told;
    const char* logged;  // a line the log holds, or none
  };
  const std::vector<Case> cases{
      {"free", nullptr, false, std::nullopt, {}, nullptr},
      {"still running", "ardu", false, 0, {"Ombrel Vask is already running."},
       "WARN ombrel_ardu_desktop: the data is held by a running instance of this app, not starting a second one"},
      {"another edition", "zan", false, 1,
       {"Ombrel Vask Zan is running and has your sessions. Quit it first, then start Ombrel Vask."}, nullptr},
      {"not lockable", nullptr, true, std::nullopt, {},
       "WARN ombrel_ardu_desktop: the data could not be locked, running without the lock error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ombrel_test::TempDir temp;
    std::filesystem::path root = temp.path();
    if (c.unlockable) {
      root = temp / "file";
      std::ofstream(root) << "not a folder";
    }
    // Filled only in cases with a record. Declared after temp, it is destroyed first in each
    // round, so the lock is let go before the folder is removed.
    std::optional<Holder> holder;
    if (c.record != nullptr) {
      write_edition(root, c.record);
      holder.emplace(root);
    }
    ombrel_test::LogCapture log("info");
    std::vector<std::string> told;
    const auto exit = desktop::settle_second_instance(root, 300ms, [&](const std::string& text) { told.push_back(text); });
    EXPECT_EQ(exit, c.exit);
    EXPECT_EQ(told, c.told);
    const auto lines = log.lines();
    // Searches for a part of a line because the rest varies, such as the reason after "error=".
    const auto said = [&](std::string_view text) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    if (c.logged != nullptr) {
      EXPECT_TRUE(said(c.logged)) << ::testing::PrintToString(lines);
    } else {
      // Both warnings contain "the data", so its absence shows that neither was logged.
      EXPECT_FALSE(said("the data")) << ::testing::PrintToString(lines);
    }
  }
}

TEST(DataLock, HeldMessagesNameTheAppToQuit) {
  // Without a known holder the message can name no edition to quit.
  EXPECT_EQ(desktop::held_message(std::nullopt),
            "Another Ombrel Vask app is running and has your sessions. Quit it first, then start Ombrel Vask.");
  EXPECT_EQ(desktop::held_message("zan"),
            "Ombrel Vask Zan is running and has your sessions. Quit it first, then start Ombrel Vask.");
  EXPECT_EQ(desktop::already_running_message(), "Ombrel Vask is already running.");
}

}  // namespace
