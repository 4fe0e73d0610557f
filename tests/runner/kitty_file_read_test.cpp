// Picture-file reads on real files, links, FIFOs and devices.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/paths.hpp"
#include "runner/diag.hpp"
#include "runner/graphics/kitty/file_read.hpp"
#include "common/temp_env.hpp"
#include "support.hpp"

namespace ombrel_runner::kitty {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// The largest file accepted. The tests pass it apart from the budget, the last argument, because
// the two limits refuse in different ways.
constexpr std::uint64_t kMax = kPictureLimits.largest_file();

// Sets an environment variable for the length of a scope.
using ombrel_test::ScopedEnv;

// dir must be declared before home, whose value is made from it. With OMBREL_HOME inside the
// test's folder, what is written to the program's private folder stays out of the user's own.
struct KittyFileRead : ::testing::Test {
  test::TempDir dir;
  ScopedEnv home{"OMBREL_HOME", (dir.path() / "home").string()};
  std::string file(const std::string& name, const std::string& content) {
    test::write_file(dir / name, content);
    return (dir / name).string();
  }
};

TEST_F(KittyFileRead, LinkChainsOfThirtyOneLinksAreFollowedAndNoLonger) {
  const auto target = file("pic.png", "PNGDATA");
  std::string prev = target;
  // Link n leads through n links: l1 points to the picture, l2 to l1, and so on. Odd ones hold a
  // full path, even ones a bare file name that counts from the link's own folder.
  for (int i = 1; i <= 32; ++i) {
    const auto link = (dir / ("l" + std::to_string(i))).string();
    fs::create_symlink(i % 2 ? prev : fs::path(prev).filename().string(), link);  // absolute and relative
    prev = link;
  }
  auto r31 = read_file((dir / "l31").string(), 'f', 0, std::nullopt, kMax, 100);
  EXPECT_TRUE(r31.read);
  EXPECT_EQ(r31.bytes, "PNGDATA");
  ASSERT_TRUE(r31.note);
  // The note names the file at the end of the chain, not the link that was asked for.
  EXPECT_EQ(r31.note->path, target);
  EXPECT_EQ(r31.note->digest, ombrel_config_common::sha256(std::string_view("PNGDATA")));
  EXPECT_FALSE(read_file((dir / "l32").string(), 'f', 0, std::nullopt, kMax, 100).read);
}

TEST_F(KittyFileRead, TheSourceNoteDigestIsWhatSha256sumSays) {
  std::string content;
  // Gives bytes from 0 to 250, zero bytes among them, so a read that treated the content as text
  // would change the digest.
  for (int i = 0; i < 100'000; ++i) content.push_back(static_cast<char>(i * 7919 % 251));
  const auto p = file("digest.png", content);
  auto r = read_file(p, 'f', 0, std::nullopt, kMax, 1 << 20);
  ASSERT_TRUE(r.note);
  FILE* pipe = ::popen(("sha256sum '" + p + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // 64 hex digits and a final zero, which fread does not add. sha256sum prints the digest first,
  // so the file name after it is left unread.
  char hex[65] = {};
  ASSERT_EQ(std::fread(hex, 1, 64, pipe), 64u);
  ::pclose(pipe);
  EXPECT_EQ(ombrel_config_common::hex_encode(r.note->digest), std::string(hex));
}

TEST_F(KittyFileRead, LinksInTheMiddleOfThePathAreReplaced) {
  fs::create_directories(dir / "real/inner");
  file("real/inner/p.png", "x");
  // The link's target is relative, so it has to be resolved from the folder that holds the link.
  fs::create_symlink("real", dir / "alias");
  auto resolved = resolve_links((dir / "alias/inner/p.png").string());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (dir / "real/inner/p.png").string());
  EXPECT_EQ(resolve_links((dir / "missing/p.png").string()), std::nullopt);
  // The length 6 keeps the zero byte and the x after it. The path is refused as a whole, not cut
  // to /tmp, which exists.
  EXPECT_EQ(resolve_links(std::string("/tmp\0x", 6)), std::nullopt);
}

TEST_F(KittyFileRead, FoldersFifosAndDevicesAreNeverOpened) {
  const auto fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading can wait for a writer forever, and /dev/zero has no end. The call
  // without a budget shows that a mere query refuses them too.
  for (const std::string& p : {dir.path().string(), fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
    EXPECT_FALSE(open_regular(p)) << p;
    EXPECT_FALSE(read_file(p, 'f', 0, std::nullopt, kMax, 100).read) << p;
    EXPECT_FALSE(read_file(p, 'f', 0, std::nullopt, kMax, std::nullopt).read) << p;
  }
}

TEST_F(KittyFileRead, OffsetAndSizePickThePartRead) {
  std::string content;
  for (int i = 0; i < 150; ++i) content.push_back(static_cast<char>('a' + i % 26));
  const auto p = file("p.png", content);
  // A note comes only with the whole file. 10 bytes from offset 100 are a part and carry none; a
  // size of 1000 on this 150-byte file still reads all of it and does. An offset of 200, past the
  // end, is a successful read of nothing.
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> size;
    std::string bytes;
    bool note;
  } cases[] = {
      {0, std::nullopt, content, true},
      {100, std::nullopt, content.substr(100), false},
      {200, std::nullopt, "", false},
      {100, 10, content.substr(100, 10), false},
      {0, 150, content, true},
      {0, 1000, content, true},
  };
  for (const auto& c : cases) {
    auto r = read_file(p, 'f', c.offset, c.size, kMax, 1000);
    EXPECT_TRUE(r.read);
    EXPECT_EQ(r.bytes, c.bytes) << c.offset;
    EXPECT_EQ(r.note.has_value(), c.note) << c.offset;
  }
}

TEST_F(KittyFileRead, SizeAndBudgetLimits) {
  const auto big = file("big.png", std::string(kMax + 1, 'x'));
  // The budget of 1 GiB keeps out of the way, so one byte over the file limit is what refuses this
  // read, and over_budget stays false.
  auto r = read_file(big, 'f', 0, std::nullopt, kMax, 1ull << 30);
  EXPECT_FALSE(r.read);
  EXPECT_FALSE(r.over_budget);
  const auto exact = file("exact.png", std::string(kMax, 'x'));
  EXPECT_EQ(read_file(exact, 'f', 0, std::nullopt, kMax, 1ull << 30).bytes.size(), kMax);

  const auto p = file("p.png", std::string(1001, 'x'));
  // 1001 bytes against a budget of 1000: the same refusal, but marked as the budget's.
  auto over = read_file(p, 'f', 0, std::nullopt, kMax, 1000);
  EXPECT_FALSE(over.read);
  EXPECT_TRUE(over.over_budget);
  // A query reads nothing and needs no budget.
  auto q = read_file(p, 'f', 0, std::nullopt, kMax, std::nullopt);
  EXPECT_TRUE(q.read);
  EXPECT_TRUE(q.bytes.empty());
  EXPECT_FALSE(q.note);
}

TEST_F(KittyFileRead, TemporaryFilesAreRemovedOnlyFromTheTemporaryFolders) {
  // /tmp is shared with other processes and test runs, so the pid and a random number keep these
  // names apart.
  const auto unique = "ombrel-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  const std::string in_tmp = "/tmp/" + unique + "-x-tty-graphics-protocol-1.png";
  test::write_file(in_tmp, "data");
  const auto in_sub = file("x-tty-graphics-protocol.png", "data");
  const std::string plain = "/tmp/" + unique + "-picture.png";
  test::write_file(plain, "data");

  // Removal needs both the marker in the name and the right folder. in_tmp has both; in_sub has
  // only the name and plain only the folder, so those two are read and stay.
  EXPECT_TRUE(read_file(in_tmp, 't', 0, std::nullopt, kMax, 100).read);
  EXPECT_FALSE(fs::exists(in_tmp));
  EXPECT_TRUE(read_file(in_sub, 't', 0, std::nullopt, kMax, 100).read);
  EXPECT_TRUE(fs::exists(in_sub));
  EXPECT_TRUE(read_file(plain, 't', 0, std::nullopt, kMax, 100).read);
  EXPECT_TRUE(fs::exists(plain));
  // Left unread for the budget: it stays.
  test::write_file(in_tmp, "data");
  // The file holds 4 bytes and the budget is 1.
  EXPECT_TRUE(read_file(in_tmp, 't', 0, std::nullopt, kMax, 1).over_budget);
  EXPECT_TRUE(fs::exists(in_tmp));
  // A query that passes the checks removes it too.
  EXPECT_TRUE(read_file(in_tmp, 't', 0, std::nullopt, kMax, std::nullopt).read);
  EXPECT_FALSE(fs::exists(in_tmp));
  fs::remove(plain);
}

TEST_F(KittyFileRead, PrivateAndSystemFoldersAreNeverRead) {
  auto root = ombrel_config_common::paths::ombrel_dir();
  ASSERT_TRUE(root);
  test::write_file(*root / "secret.png", "key");
  // This switch is shared by the whole process, so it is turned off again below.
  diag::RAW_DUMP.set(true);
  const auto dumps = diag::RAW_DUMP.dir();
  ASSERT_TRUE(dumps);
  fs::create_directories(*dumps);
  const auto dumped = (*dumps / "s.raw").string();
  test::write_file(dumped, "raw");
  fs::create_symlink(*root / "secret.png", dir / "via-link.png");
  // The same secret is asked for directly, through a link, and by a path that goes up and comes
  // back with "..", which a plain comparison of the path's beginning would miss.
  for (const std::string& p : {(*root / "secret.png").string(), dumped, (dir / "via-link.png").string(),
                               std::string("/proc/self/status"), std::string("/sys/kernel/mm/transparent_hugepage/enabled"),
                               dir.path().string() + "/../" + dir.path().filename().string() + "/home/.ombrel/secret.png"}) {
    EXPECT_FALSE(read_file(p, 'f', 0, std::nullopt, kMax, 1000).read) << p;
  }
  diag::RAW_DUMP.set(false);
  // An ordinary file beside them is still read, so the refusals above come from where the files
  // lie.
  EXPECT_TRUE(read_file(file("ok.png", "fine"), 'f', 0, std::nullopt, kMax, 1000).read);
}

TEST_F(KittyFileRead, AsyncReadWaitsForAPermitUntilItsDeadline) {
  const auto p = file("p.png", "data");
  FileRead request{GraphicsCommand{}, 0, false, 'f', p};
  auto got = test::run_async<std::pair<bool, bool>>([&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
    auto ok = co_await read_picture_file(request, 100, kMax, Clock::now() + 2s);
    // a and b hold their permits while the next read waits, so it runs into its 50 ms deadline and
    // comes back unread.
    auto a = reads().try_acquire();
    auto b = reads().try_acquire();
    auto blocked = co_await read_picture_file(request, 100, kMax, Clock::now() + 50ms);
    co_return std::pair{ok.read && ok.bytes == "data", blocked.read};
  });
  EXPECT_TRUE(got.first);
  EXPECT_FALSE(got.second);
  // The deadline is already 1 ms past when the read is asked for.
  auto late = test::run_async<bool>([&]() -> boost::asio::awaitable<bool> {
    co_return (co_await read_picture_file(request, 100, kMax, Clock::now() - 1ms)).read;
  });
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace ombrel_runner::kitty
