// Uploads into a session on real folders and files: the flow a client
// drives, every limit and refusal, links that try to lead the file away.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "runner/transfer/upload.hpp"
#include "support.hpp"

namespace ombrel_runner::transfer {
namespace {

namespace fs = std::filesystem;
using ombrel_config_common::Uuid;

mode_t mode_of(const fs::path& p) {
  // Zeroed so that a missing path gives mode 0 and fails the comparison. lstat reports a link
  // itself, not its target.
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The members depend on their order: config needs dir, and keeper needs session. The transfer
// folder is not made here, so a test can check whether the code under test makes it. With no
// conversation, the keeper names the session's own folder.
struct Uploads : ::testing::Test {
  test::TempDir dir;
  TransferConfig config{dir / "transfer", true};
  Uuid session = Uuid::v4();
  Keeper keeper = Keeper::of(false, std::nullopt, session, "/home/u/.claude", "/home/u/.codex");

  Upload started(std::string_view name = "f.txt", std::uint64_t total = 0) {
    auto up = begin(config, session, keeper, name, total);
    // Throwing ends the test with the refusal's text instead of going on with an upload that does
    // not exist. The default total of 0 lets finish accept any length.
    if (!up) throw std::runtime_error(up.error());
    return std::move(*up);
  }
};

TEST_F(Uploads, AFileLandsPrivatelyInTheSessionFolder) {
  auto up = begin(config, session, keeper, "../../Report\u202e.txt", 3);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->id.version(), 7);
  ASSERT_TRUE(write_chunk(*up, 0, std::string_view("abc")));
  const auto path = finish(config, std::move(*up));
  ASSERT_TRUE(path) << path.error();
  // finish returns a resolved path, so the expected one is resolved too. canonical needs an
  // existing folder, which begin has made by now.
  const fs::path folder = fs::canonical(dir / "transfer") / ("session-" + session.to_string());
  const fs::path file(*path);
  EXPECT_EQ(file.parent_path(), folder);
  const auto name = file.filename().string();
  ASSERT_EQ(name.size(), 32 + 1 + 10u);
  // The first character that is not a lowercase hex digit is the dash at index 32, so all 32
  // before it are hex digits.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(name.substr(32), "-Report.txt");
  EXPECT_EQ(test::read_file(file), "abc");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "transfer"), 0700u);
}

TEST_F(Uploads, ConversationsGetTheirOwnFolderAndAMarkerWrittenOnce) {
  Keeper claude = Keeper::of(false, std::string("abc-123"), session, "/home/u/.claude", "/home/u/.codex");
  auto up = begin(config, session, claude, "a.txt", 0);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->path.parent_path(), dir / "transfer/claude-abc-123");
  EXPECT_EQ(test::read_file(dir / "transfer/claude-abc-123/ombrel-owner"), "claude\n/home/u/.claude\n");
  EXPECT_EQ(mode_of(dir / "transfer/claude-abc-123/ombrel-owner"), 0600u);
  abort(std::move(*up));
  Keeper moved = Keeper::of(false, std::string("abc-123"), session, "/elsewhere", "/home/u/.codex");
  // Same conversation, other home. The marker still names the first home afterwards, which shows
  // that abort left it in place and that this begin did not write it again.
  ASSERT_TRUE(begin(config, session, moved, "b.txt", 0));
  EXPECT_EQ(test::read_file(dir / "transfer/claude-abc-123/ombrel-owner"), "claude\n/home/u/.claude\n");

  Keeper codex = Keeper::of(true, std::string("019a-77"), session, "/home/u/.claude", "/home/u/.codex");
  ASSERT_TRUE(begin(config, session, codex, "c.txt", 0));
  EXPECT_EQ(test::read_file(dir / "transfer/codex-019a-77/ombrel-owner"), "codex\n/home/u/.codex\n");

  // An id that cannot serve as a folder name falls back to the session's folder: a character
  // outside the allowed set, 65 characters where 64 is the most, or nothing at all.
  for (const std::string& bad : {std::string("has_underscore"), std::string(65, 'a'), std::string()}) {
    const auto k = Keeper::of(false, bad, session, "/c", "/x");
    EXPECT_EQ(k.folder_name(), "session-" + session.to_string()) << bad;
  }
  EXPECT_EQ(Keeper::of(false, std::string(64, 'a'), session, "/c", "/x").folder_name(), "claude-" + std::string(64, 'a'));
}

TEST_F(Uploads, RefusalsOfBegin) {
  TransferConfig off{dir / "transfer", false};
  EXPECT_EQ(begin(off, session, keeper, "a", 0).error(), "file transfer is disabled on this runner");
  // The limit is 5 * 1024 * 1024 = 5242880, checked against the declared length before any folder
  // is made. The last line of this test declares exactly that and passes.
  EXPECT_EQ(begin(config, session, keeper, "a", 5'242'881).error(), "file is too large (5242881 B > 5242880 B limit)");
  EXPECT_FALSE(fs::exists(dir / "transfer"));  // nothing made
  // A plain file where the parent folder should be makes creating the root fail. Only the start of
  // the message is compared, as the system's own error text follows it.
  test::write_file(dir / "plain", "x");
  TransferConfig blocked{dir / "plain/transfer", true};
  EXPECT_TRUE(begin(blocked, session, keeper, "a", 0).error().starts_with("cannot prepare the transfer dir: "));
  ASSERT_TRUE(begin(config, session, keeper, "a", 5'242'880));
}

TEST_F(Uploads, ChunkChecksComeInOrder) {
  auto up = started();
  EXPECT_EQ(write_chunk(up, 1, std::string_view("x")).error(), "upload out of order (expected 0, got 1)");
  // Wrong in both number and size: the order is checked first, so that is the error reported.
  EXPECT_EQ(write_chunk(up, 5, std::string(70'000, 'x')).error(), "upload out of order (expected 0, got 5)");
  EXPECT_EQ(write_chunk(up, 0, std::string(65'495, 'x')).error(), "chunk too large (65495 B > 65494 B)");
  // Number 0 is still the expected one, so the refused chunks above did not move the count on.
  ASSERT_TRUE(write_chunk(up, 0, std::string(65'494, 'x')));
  ASSERT_TRUE(write_chunk(up, 1, std::string_view()));  // empty: only the number moves on
  EXPECT_EQ(up.next_seq, 2u);
  EXPECT_EQ(up.written, 65'494u);
  // Exactly 5 MiB in all is accepted, one byte more is not.
  std::uint64_t seq = 2;
  // After the first 65494 bytes this sends 79 full chunks and a last one of 3360, which ends
  // exactly on the limit.
  while (up.written < kUploadLimit) {
    const auto n = std::min<std::uint64_t>(UPLOAD_CHUNK_MAX, kUploadLimit - up.written);
    ASSERT_TRUE(write_chunk(up, seq++, std::string(n, 'y')));
  }
  // The number is right and the chunk is small, so only the total can refuse it. next_seq stays
  // where it was.
  EXPECT_EQ(write_chunk(up, seq, std::string_view("z")).error(), "upload exceeds the 5242880 B limit");
  EXPECT_EQ(up.next_seq, seq);
  const auto path = finish(config, std::move(up));
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::file_size(*path), kUploadLimit);
}

TEST_F(Uploads, AbortAndARefusedFinishRemoveTheFile) {
  auto up = started();
  // Copied first, because abort takes the upload by move.
  const auto p = up.path;
  ASSERT_TRUE(fs::exists(p));
  abort(std::move(up));
  EXPECT_FALSE(fs::exists(p));

  // An upload that ends short of what it declared is refused.
  auto short_one = started("s.txt", 10);
  const auto sp = short_one.path;
  ASSERT_TRUE(write_chunk(short_one, 0, std::string_view("12345")));
  // The refused finish removes the partial file itself; the caller no longer holds an upload to
  // abort.
  EXPECT_EQ(finish(config, std::move(short_one)).error(), "upload incomplete (5 B of 10 B)");
  EXPECT_FALSE(fs::exists(sp));
  // More than declared is fine.
  auto long_one = started("l.txt", 1);
  ASSERT_TRUE(write_chunk(long_one, 0, std::string_view("12345")));
  EXPECT_TRUE(finish(config, std::move(long_one)));
}

TEST_F(Uploads, TwoUploadsOfOneNameGetTwoFiles) {
  auto a = started("same.txt");
  auto b = started("same.txt");
  EXPECT_NE(a.path, b.path);
  EXPECT_NE(a.id, b.id);
  // Only the 32 hex digits in front differ; both names end in "-same.txt".
  EXPECT_EQ(a.path.filename().string().substr(32), b.path.filename().string().substr(32));
}

TEST_F(Uploads, AFullDiskRefusesTheChunk) {
  auto up = started();
  // Every write to /dev/full fails with ENOSPC, which stands in for a full disk. Neither the byte
  // count nor the expected number may move on after a failed write.
  up.file = UploadFile(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(write_chunk(up, 0, std::string_view("abc")).error(), "write failed: No space left on device");
  EXPECT_EQ(up.written, 0u);
  EXPECT_EQ(up.next_seq, 0u);
}

TEST_F(Uploads, NothingIsWrittenThroughALink) {
  fs::create_directories(dir / "transfer");
  fs::create_directories(dir / "outside");
  // A planted session folder that points elsewhere.
  fs::create_directory_symlink(dir / "outside", dir / "transfer" / ("session-" + session.to_string()));
  // The link carries the very name begin will use for this session, so begin meets it in place of
  // a real folder and must refuse it rather than accept a folder that already exists.
  EXPECT_TRUE(begin(config, session, keeper, "a.txt", 0).error().starts_with("cannot prepare the session transfer dir: "));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // A root that is itself a link.
  fs::create_directory_symlink(dir / "outside", dir / "linked-root");
  TransferConfig linked{dir / "linked-root", true};
  EXPECT_TRUE(begin(linked, session, keeper, "a.txt", 0).error().starts_with("cannot prepare the transfer dir: "));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // A planted marker link is never written through.
  const std::string conv = "conv-1";
  fs::create_directories(dir / "transfer" / ("claude-" + conv));
  // The target does not exist, so a create that followed the link would bring it into being. begin
  // still succeeds, and the missing victim shows that nothing was written through.
  fs::create_symlink(dir / "outside/victim", dir / "transfer" / ("claude-" + conv) / "ombrel-owner");
  ASSERT_TRUE(begin(config, session, Keeper::of(false, conv, session, "/h", "/x"), "a.txt", 0));
  EXPECT_FALSE(fs::exists(dir / "outside/victim"));
}

TEST_F(Uploads, AFileMovedOutOfTheSandboxIsRefusedAtTheEnd) {
  auto up = started("escape.txt");
  ASSERT_TRUE(write_chunk(up, 0, std::string_view("x")));
  // Swap the session folder for a link to a folder outside the root.
  const auto folder = up.path.parent_path();
  fs::create_directories(dir / "outside");
  fs::rename(folder, dir / "outside/moved");
  // The upload's path reads the same as before but now resolves to outside/moved. Only resolving
  // it at the end can tell, since begin saw a real folder.
  fs::create_directory_symlink(dir / "outside/moved", folder);
  EXPECT_EQ(finish(config, std::move(up)).error(), "upload landed outside the transfer sandbox");
  // The refused file is removed from where it ended up, not just reported.
  EXPECT_TRUE(fs::is_empty(dir / "outside/moved"));
}

TEST_F(Uploads, TheFolderOfAGoneSessionIsRemoved) {
  auto up = started();
  const auto p = up.path;
  ASSERT_TRUE(finish(config, std::move(up)));
  // A folder named by the bare session id, without "session-", belongs to the session too and goes
  // with it. Conversation folders stay.
  fs::create_directories(dir / "transfer" / session.to_string());
  fs::create_directories(dir / "transfer/claude-keep");
  remove_session_dir(config, session);
  EXPECT_FALSE(fs::exists(p.parent_path()));
  EXPECT_FALSE(fs::exists(dir / "transfer" / session.to_string()));
  EXPECT_TRUE(fs::exists(dir / "transfer/claude-keep"));
  remove_session_dir(config, Uuid::v4());  // never had an upload: nothing happens
}

TEST_F(Uploads, RemovingAGoneSessionsFolderNeverFollowsALink) {
  // Outside the root: a folder that a link may point to, with a session
  // folder of the same name as the one that goes.
  const fs::path outside = dir / "outside";
  const std::string name = "session-" + session.to_string();
  fs::create_directories(outside / name / "sub");
  test::write_file(outside / name / "sub/keep.txt", "keep");
  test::write_file(outside / "notes.txt", "notes");
  fs::create_directories(outside / session.to_string());
  // Lists every path below the outside folder, sorted because directory order is not fixed.
  // Comparing two lists shows whether anything was removed or added; the iterator does not descend
  // into linked folders.
  const auto everything = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(outside)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = everything();

  // The root itself a link to that folder: nothing is removed.
  fs::create_directory_symlink(outside, dir / "transfer");
  // Following the root link here would find folders under both of the session's names, so a
  // removal that trusted the path would delete sub/keep.txt.
  remove_session_dir(config, session);
  EXPECT_EQ(everything(), before);
  // Removes the link and not its target, which clears the name for a real root below.
  fs::remove(dir / "transfer");

  // Inside a real root, the session's folders are links, or hold links:
  // the links go, what they point to stays.
  fs::create_directories(dir / "transfer" / name / "deep");
  fs::create_directory_symlink(outside, dir / "transfer" / name / "to-folder");
  fs::create_symlink(outside / "notes.txt", dir / "transfer" / name / "deep/to-file");
  fs::create_directory_symlink(outside / session.to_string(), dir / "transfer" / session.to_string());
  remove_session_dir(config, session);
  EXPECT_EQ(everything(), before);
  // symlink_status looks at the entry itself; a plain exists would follow a link that was left
  // behind and answer for its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "transfer" / name)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "transfer" / session.to_string())));
  EXPECT_TRUE(fs::is_directory(dir / "transfer"));
}

TEST_F(Uploads, TheRootAsSessionsAreToldIt) {
  EXPECT_EQ(shown_root(TransferConfig{dir / "transfer", false}), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "transfer"));
  fs::create_directory_symlink(dir.path(), dir / "alias");
  // alias points to the temporary folder, so the root is reached through a link higher up in its
  // path. That is accepted, and the answer is the resolved path.
  const auto shown = shown_root(TransferConfig{dir / "alias/transfer", true});
  // canonical throws on a missing path, and the root did not exist before, so this also shows that
  // shown_root makes the folder.
  EXPECT_EQ(shown, fs::canonical(dir / "transfer").string());
  // Now the folder exists, yet a disabled transfer still gives nothing: the setting decides, not
  // the disk.
  EXPECT_EQ(shown_root(TransferConfig{dir / "transfer", false}), std::nullopt);
}

}  // namespace
}  // namespace ombrel_runner::transfer
