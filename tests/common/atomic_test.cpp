/*
 * Checks how private files are written and how the shared secret is read back. write_secure_atomic
 * fills a numbered temporary file beside the target and renames it over the target, while
 * write_new_file works on the path itself. The tests compare content, mode, error codes and the
 * names left in a fresh folder. As a successful atomic write leaves no temporary file behind, its
 * name is caught through inotify.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/private_write.hpp"
#include "common/temp_env.hpp"

namespace fs = std::filesystem;
namespace paths = ombrel_config_common::paths;
using ombrel_test::ScopedEnv;
using ombrel_test::slurp;
using ombrel_test::TempDir;

namespace {

// Returns the permission bits with setuid, setgid and sticky. lstat looks at a link itself instead
// of following it, and st starts zeroed, so a failed call gives 0 and matches none of the expected
// modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A set, because directory_iterator gives the entries in no particular order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().native());
  return out;
}

// Names of files created in a folder, as the kernel reports them.
class CreateWatch {
 public:
  // Files created after the constructor returns are queued by the kernel until take(). IN_NONBLOCK
  // lets take() stop at an empty queue instead of waiting for the next event.
  explicit CreateWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~CreateWatch() { ::close(fd_); }
  // Reads until the queue is empty, so each call returns just the names created since the one
  // before.
  std::vector<std::string> take() {
    std::vector<std::string> names;
    // One read can return several events, and the buffer is read as inotify_event structs, hence
    // the alignment.
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        // The kernel pads the name with null bytes and len counts them. The string stops at the
        // first null, while the step to the next event has to use the whole len.
        if (ev->len > 0) names.emplace_back(ev->name);
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

}  // namespace

TEST(AtomicWrite, ReplacesTheTargetWithAPrivateFileAndLeavesNothingBehind) {
  TempDir t;
  const fs::path target = t / "hub-noise.key";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the write under test.
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(paths::write_secure_atomic(target, "new key"));
  EXPECT_EQ(slurp(target), "new key");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"hub-noise.key"});

  ASSERT_TRUE(paths::write_secure_atomic(t / "empty", ""));
  EXPECT_EQ(slurp(t / "empty"), "");
  EXPECT_EQ(mode_of(t / "empty"), 0600u);
}

TEST(AtomicWrite, TemporaryNamesSkipLeftoversAndGiveUpAfterSixteen) {
  TempDir t;
  const fs::path target = t / "hub-noise.key";
  const std::string prefix = "hub-noise.key.tmp" + std::to_string(::getpid()) + ".";
  CreateWatch watch(t.path());

  ASSERT_TRUE(paths::write_secure_atomic(target, "v1"));
  const auto first = watch.take();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].starts_with(prefix)) << first[0];
  // The counter may have been moved by earlier writes in this process, so its value is read from
  // the first name and the later names are worked out from it. If c is 5, the leftover below takes
  // 6 and the second write ends up with 7.
  const std::uint64_t c = std::stoull(first[0].substr(prefix.size()));

  // A leftover of an earlier process with this id under the next name.
  const fs::path leftover = t / (prefix + std::to_string(c + 1));
  std::ofstream(leftover) << "leftover";
  // Discard the event of the leftover itself, which would otherwise turn up in the next take().
  watch.take();
  ASSERT_TRUE(paths::write_secure_atomic(target, "v2"));
  // A refused creation raises no inotify event, so the try at c + 1 does not appear and c + 2 is
  // the only name.
  EXPECT_EQ(watch.take(), std::vector<std::string>{prefix + std::to_string(c + 2)});
  EXPECT_EQ(slurp(leftover), "leftover");
  EXPECT_EQ(slurp(target), "v2");

  // All sixteen names the next write would try exist.
  for (std::uint64_t k = c + 3; k < c + 3 + 16; ++k) std::ofstream(t / (prefix + std::to_string(k))) << "x";
  // Names c + 3 to c + 18 are taken, so each of the sixteen tries meets an existing file and the
  // target keeps its old content.
  const auto result = paths::write_secure_atomic(target, "v3");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::file_exists);
  EXPECT_EQ(slurp(target), "v2");
  // The target, the one leftover and the sixteen blockers: the failed write has added nothing and
  // removed nothing.
  EXPECT_EQ(names_in(t.path()).size(), 1u + 1u + 16u);

  // The counter has moved past them all.
  ASSERT_TRUE(paths::write_secure_atomic(target, "v4"));
  EXPECT_EQ(slurp(target), "v4");
}

TEST(AtomicWrite, FailuresTable) {
  TempDir t;
  fs::create_directories(t / "a-folder/inside");
  struct Case {
    fs::path target;
    std::errc expected;
  };
  const Case cases[] = {
      {t / "missing/key", std::errc::no_such_file_or_directory},  // no folder is created
      {t / "a-folder", std::errc::is_a_directory},                // the rename fails
  };
  for (const auto& c : cases) {
    const auto result = paths::write_secure_atomic(c.target, "bytes");
    ASSERT_FALSE(result) << c.target;
    EXPECT_EQ(result.error(), c.expected) << c.target;
  }
  // For the folder target the temporary file was already written when the rename failed, so this
  // listing also shows that it was removed.
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"a-folder"});
  EXPECT_EQ(names_in(t / "a-folder"), std::set<std::string>{"inside"});
}

TEST(AtomicWrite, AFailedWriteRemovesTheTemporaryFile) {
  TempDir t;
  std::ofstream(t / "key") << "old";
  // The file size limit makes the second write fail halfway through.
  const auto out = ombrel_test::in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is set in a child process because it would otherwise bind the whole test program.
    // With SIGXFSZ ignored, going past it makes write() fail instead of ending the process. Of the
    // 100 bytes, 10 fit.
    const rlimit limit{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string big(100, 'k');
    const auto direct = paths::write_new_file(t / "new", big, /*exclusive=*/true);
    const auto atomic = paths::write_secure_atomic(t / "key", big);
    return std::string(direct ? "ok" : direct.error().message()) + "|" +
           (atomic ? "ok" : atomic.error().message());
  });
  EXPECT_EQ(out, "File too large|File too large");
  // Neither "new" nor a temporary file is left, so both functions clean up what they had begun.
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"key"});
  EXPECT_EQ(slurp(t / "key"), "old");
}

TEST(AtomicWrite, WriteNewFileExclusiveAndNot) {
  TempDir t;
  std::ofstream(t / "shared") << "previous content";
  ::chmod((t / "shared").c_str(), 0644);
  fs::create_symlink(t / "nowhere", t / "dangling");

  // Exclusive: anything at the path, a dangling link included, refuses.
  for (const char* name : {"shared", "dangling"}) {
    const auto r = paths::write_new_file(t / name, "x", true);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), std::errc::file_exists) << name;
  }
  // Had the link been followed, the file would have been created here.
  EXPECT_FALSE(fs::exists(t / "nowhere"));
  EXPECT_EQ(slurp(t / "shared"), "previous content");

  // Not exclusive: truncates, keeping the existing mode.
  ASSERT_TRUE(paths::write_new_file(t / "shared", "short", false));
  EXPECT_EQ(slurp(t / "shared"), "short");
  EXPECT_EQ(mode_of(t / "shared"), 0644u);

  ASSERT_TRUE(paths::write_new_file(t / "fresh", "", true));
  EXPECT_TRUE(fs::is_regular_file(t / "fresh"));
  EXPECT_EQ(mode_of(t / "fresh"), 0600u);
}

TEST(AtomicWrite, ConcurrentWritersEachLeaveAWholeVersion) {
  TempDir t;
  const fs::path target = t / "registry.toml";
  // The versions differ in both letter and length, so a mixture or a cut-off copy equals neither.
  const std::string a(8192, 'a'), b(4096, 'b');
  std::thread ta([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(paths::write_secure_atomic(target, a));
  });
  std::thread tb([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(paths::write_secure_atomic(target, b));
  });
  for (int i = 0; i < 400; ++i) {
    const auto seen = slurp(target);
    // The target does not exist before the first rename, so an empty read is passed over.
    if (!seen.empty()) {
      ASSERT_TRUE(seen == a || seen == b);
    }
  }
  ta.join();
  tb.join();
  const auto last = slurp(target);
  EXPECT_TRUE(last == a || last == b);
  // Both threads have the same process id, so their temporary names can differ only in the
  // counter.
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"registry.toml"});
}

TEST(SharedSecret, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool folder;
    std::optional<std::string> expected;
  };
  // White space is cut at the ends but kept inside. Blank content, a missing file, bytes that are
  // not UTF-8 and a folder at the path all give no secret instead of an error.
  const Case cases[] = {
      {"trimmed", "  s3cret pass\n", false, "s3cret pass"},
      {"only white space", " \t\n", false, std::nullopt},
      {"missing", std::nullopt, false, std::nullopt},
      {"not UTF-8", "abc\xff", false, std::nullopt},
      {"a folder in its place", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir t;
    // Points the lookup at this case's own folder. It is declared after t, so it is destroyed
    // first, while the folder still exists.
    ScopedEnv home("OMBREL_HOME", t.path().native());
    fs::create_directories(t / ".ombrel");
    if (c.content) std::ofstream(t / ".ombrel/secret", std::ios::binary) << *c.content;
    if (c.folder) fs::create_directories(t / ".ombrel/secret");
    EXPECT_EQ(paths::shared_secret_existing(), c.expected) << c.name;
  }
}
