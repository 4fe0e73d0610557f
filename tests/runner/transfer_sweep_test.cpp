// The start-up sweep of the transfer tree, on real folders, files and links,
// with Claude Code and Codex home fixtures.
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "runner/transfer/sweep.hpp"
#include "support.hpp"

namespace ombrel_runner::transfer {
namespace {

namespace fs = std::filesystem;

// Sweeps a transfer folder built for each test and checks which entries are left. A folder named
// after an agent and a conversation carries a marker with the agent's home, and the sweep looks
// there to see whether the conversation still exists. The folder goes when the conversation is
// provably gone and stays when that cannot be told. Session folders, stray files and links in the
// root go regardless, and what is kept must also fit a total size, with the oldest files going
// first.
const std::string kCodexId = "019a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8";

// Gives each test an empty transfer root and two agent homes with one conversation each: live-1
// for Claude and kCodexId for Codex. Other ids are gone unless a test adds them. The order of the
// members matters, as the later ones are built from dir and root.
struct TransferSweep : ::testing::Test {
  test::TempDir dir;
  fs::path root = dir / "transfer";
  TransferConfig config{root, true};
  fs::path claude = dir / "claude-home";
  fs::path codex = dir / "codex-home";

  TransferSweep() {
    fs::create_directories(root);
    fs::create_directories(claude / "projects/-home-u-work");
    test::write_file(claude / "projects/-home-u-work/live-1.jsonl", "{}\n");
    fs::create_directories(codex / "sessions/2025/01/02");
    test::write_file(codex / ("sessions/2025/01/02/rollout-2025-01-02T10-00-00-" + kCodexId + ".jsonl"), "{}\n");
  }
  // Puts one small file into the folder, so that it is not removed merely for being empty. Without
  // a marker argument no ombrel-owner file is written.
  fs::path folder(const std::string& name, std::optional<std::string> marker = std::nullopt) {
    fs::create_directories(root / name);
    test::write_file(root / name / "1-a.txt", "data");
    if (marker) test::write_file(root / name / "ombrel-owner", *marker);
    return root / name;
  }
  // The agent on the first line and its home on the second, both ended by a line feed.
  std::string claude_marker() const { return "claude\n" + claude.string() + "\n"; }
};

TEST_F(TransferSweep, AMissingRootStaysMissing) {
  fs::remove_all(root);
  sweep(config);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(TransferSweep, SessionFoldersFilesAndLinksGo) {
  fs::create_directories(dir / "target");
  test::write_file(dir / "target/keep.txt", "x");
  // The link bears the name of a live conversation, which does not save it: the link goes and its
  // target stays.
  fs::create_directory_symlink(dir / "target", root / "claude-live-1");
  test::write_file(root / "stray.txt", "x");
  for (const char* name : {"session-", "session-anything", "0123ABCD-4567-89ab-cdef-0123456789AB"}) folder(name);
  sweep(config);
  // The root itself survives, empty.
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_TRUE(fs::exists(dir / "target/keep.txt"));
}

// Everything under `p`, as relative paths, links not followed.
std::vector<std::string> tree(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(p)) out.push_back(fs::relative(e.path(), p).string());
  // Directory iteration has no fixed order, so two listings can be compared only after sorting.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(TransferSweep, ALinkedRootIsRefusedWithAWarningAndItsTargetUntouched) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere / "photos");
  test::write_file(elsewhere / "notes.txt", "notes");
  test::write_file(elsewhere / "photos/cat.jpg", "cat");
  fs::create_directories(elsewhere / "session-old");  // would go in a real root
  fs::remove_all(root);
  // The link takes the place of the real root, so its path is still the one in config.
  fs::create_directory_symlink(elsewhere, root);
  const auto before = tree(elsewhere);
  ombrel_test::LogCapture log("warn");
  sweep(config);
  EXPECT_EQ(tree(elsewhere), before);
  EXPECT_TRUE(fs::is_symlink(root));
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("the transfer root is a symbolic link — not sweeping it") != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

TEST_F(TransferSweep, LinksInsideTheTreeGoAsLinksAndWhatTheyPointToStays) {
  const fs::path target = dir / "target";
  fs::create_directories(target / "sub");
  test::write_file(target / "a.txt", "a");
  test::write_file(target / "sub/b.txt", "b");
  const auto before = tree(target);
  const auto session = folder("session-1");
  fs::create_directory_symlink(target, session / "to-folder");
  fs::create_symlink(target / "a.txt", session / "to-file");
  fs::create_directories(session / "deep/deeper");
  // A link deep inside checks that the removal does not follow links at lower levels either.
  fs::create_directory_symlink(target, session / "deep/deeper/to-folder");
  const auto gone = folder("claude-gone-7", claude_marker());  // the conversation is gone
  fs::create_directory_symlink(target, gone / "to-folder");
  const auto kept = folder("claude-live-1", claude_marker());  // still there
  fs::create_symlink(target / "a.txt", kept / "2-link");
  // A marker that is a link, or a pipe, proves nothing (and must not block).
  const auto linked_marker = folder("claude-gone-8");
  test::write_file(dir / "fake-marker", claude_marker());
  fs::create_symlink(dir / "fake-marker", linked_marker / "ombrel-owner");
  const auto piped_marker = folder("claude-gone-9");
  // Opening a pipe for reading normally waits for a writer, and there is none, so a sweep that did
  // so would hang here.
  ASSERT_EQ(::mkfifo((piped_marker / "ombrel-owner").c_str(), 0600), 0);

  sweep(config);

  EXPECT_EQ(tree(target), before);
  EXPECT_TRUE(fs::exists(dir / "fake-marker"));
  // Looks at the entry itself, so that even a dangling link left under this name would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(session)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
  EXPECT_TRUE(fs::is_symlink(kept / "2-link"));
  EXPECT_TRUE(fs::exists(linked_marker / "1-a.txt"));
  EXPECT_TRUE(fs::exists(piped_marker / "1-a.txt"));
}

TEST_F(TransferSweep, BadlyNamedFoldersGoAndUnprovenOnesStay) {
  const std::string m = claude_marker();
  // The first six rows have names that do not fit, such as an unknown agent or an id of 65
  // characters, and a good marker does not save them. The next four are kept because their marker
  // is missing or proves nothing. The last two add one character to the live Codex id: a partial
  // match with its rollout does not count.
  struct Case {
    std::string name;
    std::optional<std::string> marker;
    bool kept;
  } cases[] = {
      {"Claude-live-1", m, false},
      {"claude", m, false},
      {"claude-", m, false},
      {"claude-has_underscore", m, false},
      {"claude-" + std::string(65, 'a'), m, false},
      {"other-live-1", m, false},
      {"codex-" + kCodexId, std::nullopt, true},              // no marker
      {"codex-gone-1", "claude\n" + codex.string() + "\n", true},  // another agent's word
      {"claude-gone-2", "claude " + claude.string(), true},      // no line feed
      {"claude-gone-3", "claude\n  \t\n", true},                   // empty home
      {"claude-live-1", m, true},                                  // still there
      {"claude-gone-4", m, false},                                 // provably gone
      {"codex-" + kCodexId + "0", "codex\n" + codex.string() + "\n", false},
      {"codex-" + kCodexId + "1", "codex\n" + codex.string() + "\n", false},
  };
  // All folders stand side by side in a single sweep, so the verdict on one must not depend on its
  // neighbours.
  for (const auto& c : cases) folder(c.name, c.marker);
  fs::create_directories(root / ("codex-" + kCodexId + "-live"));
  test::write_file(root / ("codex-" + kCodexId + "-live/x"), "x");
  sweep(config);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.name), c.kept) << c.name;
}

TEST_F(TransferSweep, CodexConversationsStayWhileTheirRolloutExists) {
  const auto live = folder("codex-" + kCodexId, "codex\n" + codex.string() + "\n");
  sweep(config);
  EXPECT_TRUE(fs::exists(live));
  // With the sessions folder missing altogether the conversation counts as gone, unlike a listing
  // that fails, which the next test covers.
  fs::remove_all(codex / "sessions");
  sweep(config);
  EXPECT_FALSE(fs::exists(live));
}

TEST_F(TransferSweep, AnIncompleteListingKeepsTheFolder) {
  const auto gone = folder("claude-gone-1", claude_marker());
  fs::remove_all(claude / "projects");
  // A plain file where the folder should be makes the listing fail, so the absence of gone-1 is
  // not proven.
  test::write_file(claude / "projects", "not a folder");  // cannot be listed
  sweep(config);
  EXPECT_TRUE(fs::exists(gone));
  IndexCaches caches;
  EXPECT_EQ(conversation_state(caches, Agent::Claude, claude.string(), "gone-1"), ConversationState::Unknown);
  // Codex is judged by its own home, so the failed Claude listing does not spoil its answers,
  // though both use the same caches.
  EXPECT_EQ(conversation_state(caches, Agent::Codex, codex.string(), kCodexId), ConversationState::Present);
  EXPECT_EQ(conversation_state(caches, Agent::Codex, codex.string(), "x"), ConversationState::Gone);
}

void set_mtime(const fs::path& p, time_t seconds) {
  // Sets access and modification time alike, in whole seconds since the epoch.
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(p.c_str(), times);
}

TEST_F(TransferSweep, KeptFilesStayWithinOneGibibyteOldestGoingFirst) {
  constexpr std::uint64_t GiB = 1'073'741'824;
  const auto a = folder("claude-live-1", claude_marker());
  // The default file would add its 4 bytes to the exact sums below.
  fs::remove(a / "1-a.txt");
  // Sparse files: sizes without the disk space.
  auto sized = [&](const std::string& name, std::uint64_t size, time_t mtime) {
    test::write_file(a / name, "");
    // Growing the file also changes its modification time, so the time is set only afterwards.
    fs::resize_file(a / name, size);
    set_mtime(a / name, mtime);
  };
  sized("old", GiB / 2, 1000);
  sized("mid", GiB / 2 - 10, 2000);
  sized("new", 10, 3000);
  // 536870912 + 536870902 + 10 bytes make exactly 1073741824. The marker lies there too, so its
  // bytes are evidently not counted.
  sweep(config);  // exactly 1 GiB: nothing goes
  EXPECT_TRUE(fs::exists(a / "old") && fs::exists(a / "mid") && fs::exists(a / "new"));
  sized("newest", 1, 4000);
  // Now 1073741825 bytes. Removing old leaves 536870913, well within the limit, so the sweep stops
  // there.
  sweep(config);  // one byte more: the oldest goes, and only it
  EXPECT_FALSE(fs::exists(a / "old"));
  EXPECT_TRUE(fs::exists(a / "mid") && fs::exists(a / "new") && fs::exists(a / "newest"));
}

TEST_F(TransferSweep, AFolderLeftWithOnlyItsMarkerGoesInTheSameSweep) {
  constexpr std::uint64_t GiB = 1'073'741'824;
  const auto lone = folder("claude-live-1", claude_marker());
  set_mtime(lone / "1-a.txt", 10);
  fs::create_directories(claude / "projects/-x");
  // Makes live-2 a live conversation, in another project folder than live-1, so that the big
  // folder is not removed as gone.
  test::write_file(claude / "projects/-x/live-2.jsonl", "{}\n");
  const auto big = folder("claude-live-2", claude_marker());
  fs::resize_file(big / "1-a.txt", GiB);
  set_mtime(big / "1-a.txt", 20);
  // The total is 1 GiB and 4 bytes. The file in lone has the earlier time and goes first, which
  // leaves only the marker there, and the folder follows.
  sweep(config);
  EXPECT_FALSE(fs::exists(lone));
  EXPECT_TRUE(fs::exists(big / "1-a.txt"));
  // This time the folder holds nothing but its marker from the start. The big file alone is
  // exactly at the limit, so size plays no part in the removal.
  const auto empty = folder("claude-live-1", claude_marker());
  fs::remove(empty / "1-a.txt");
  sweep(config);
  EXPECT_FALSE(fs::exists(empty));
}

}  // namespace
}  // namespace ombrel_runner::transfer
