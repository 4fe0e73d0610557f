// Pictures: the checks of an open, the file kept under its SHA-1, pruning,
// and a real launch through xdg-open of the handler mimeapps.list names.
#include "client_core/picture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/temp_env.hpp"
#include "skip_or_fail.hpp"

namespace ombrel_client_core::picture {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using ombrel_test::ScopedEnv;
using ombrel_test::TempDir;

// A real 1 × 1 PNG, as `file` sees it.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
// The digest of the decoded bytes, not of the base64 text, in lower-case hex as it stands in the
// file name.
constexpr std::string_view kPngSha1 = "c7a9c45fd419815a5ab1998503a9f03514c0e229";

// Sets only the modification time; UTIME_OMIT leaves the access time alone. With follow false the
// time goes on a link itself instead of its target.
void set_mtime(const fs::path& p, Clock::time_point t, bool follow = true) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Splits the nanoseconds since 1970 into whole seconds and the rest: 1'500'000'000 becomes 1 s
  // and 500'000'000 ns.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  // ASSERT_EQ needs a function that returns void, and a failure here ends this helper, not the
  // test that called it.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << p;
}

Clock::time_point mtime_of(const fs::path& p) {
  // lstat gives a link's own time. The zeroed struct makes a missing path read as 1970, which no
  // test expects.
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Asks the system's sha1sum, so the name is checked by code other than the one under test. The
// digest is the first 40 characters of its output; the file name after it is not read. The path
// goes between single quotes, so it must hold none itself.
std::string sha1sum_of(const fs::path& p) {
  FILE* pipe = ::popen(("sha1sum '" + p.native() + "'").c_str(), "r");
  if (pipe == nullptr) return "";
  char buf[41] = {};
  const auto n = std::fread(buf, 1, 40, pipe);
  ::pclose(pipe);
  return std::string(buf, n);
}

TEST(Picture, RefusalsBeforeAnythingIsWritten) {
  TempDir cache;
  ScopedEnv xdg("XDG_CACHE_HOME", cache.path().native());
  const auto now = Clock::now();
  const std::string jpeg = "/9j/4AAQSkZJRgABAQ==";  // FF D8 FF E0 …
  struct Case {
    std::string text;
    std::string why;
  };
  // The size limit includes its own value: one character more is refused before decoding. In
  // "iVBORw0KGgp=" the p is 41, binary 101001, and with one padding sign its two lowest bits
  // belong to no byte and must be zero; the o of the valid text is 40, binary 101000.
  const Case cases[] = {
      {std::string(kMaxBase64Chars + 1, 'A'), "the picture is too large"},
      // The largest text is decoded (all zeros here, so not a PNG).
      {std::string(kMaxBase64Chars, 'A'), "not a PNG"},
      {"iVBORw0K\nGgo=", "not base64: invalid byte 0x0a at offset 8"},
      {"iVBORw0K Ggo=", "not base64: invalid byte 0x20 at offset 8"},
      {"iVBORw0-", "not base64: invalid character '-' at offset 7"},
      {"iVBORw0_", "not base64: invalid character '_' at offset 7"},
      {"iVBORw0KGgo", "not base64: missing padding"},
      {"iVBORw0KGgp=", "not base64: non-zero unused bits at offset 10"},
      {jpeg, "not a PNG"},
      {"iVBORw0KGg==", "not a PNG"},  // 7 bytes of the signature
  };
  for (const auto& c : cases) {
    const auto r = store_picture(c.text, now);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), c.why);
  }
  // Not even the folder was made, so each refusal came before the first write.
  EXPECT_FALSE(fs::exists(cache / "ombrel-vask"));
}

TEST(Picture, KeptUnderItsSha1AndTouchedWhenOpenedAgain) {
  TempDir cache;
  ScopedEnv xdg("XDG_CACHE_HOME", cache.path().native());
  // The caller passes the time in, so the test can place the first store three hours back and
  // later compare the file's time exactly.
  const auto first = Clock::now() - std::chrono::hours(3);
  const auto file = store_picture(kPng, first);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, cache / "ombrel-vask/pictures" / (std::string(kPngSha1) + ".png"));
  EXPECT_EQ(sha1sum_of(*file), kPngSha1);  // the name is sha1sum's digest of the bytes
  struct stat st{};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  // The picture and its folder are open to their owner alone; the mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Opened again: the same file, its bytes kept, its time moved to now.
  std::ofstream(*file, std::ios::app) << "marker";
  const auto later = Clock::now();
  // The appended marker makes the file differ from the picture. If the second store wrote the
  // bytes again, the marker would be gone.
  ASSERT_EQ(store_picture(kPng, later), *file);
  EXPECT_EQ(mtime_of(*file), later);
  EXPECT_TRUE(ombrel_test::slurp(*file).ends_with("marker"));
  // One entry in the folder: neither a second copy nor a temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file->parent_path()), fs::directory_iterator()), 1);
}

TEST(Picture, ALinkInPlaceOfAPictureIsNeitherFollowedNorWritten) {
  TempDir cache;
  ScopedEnv xdg("XDG_CACHE_HOME", cache.path().native());
  const auto folder = cache / "ombrel-vask/pictures";
  fs::create_directories(folder);
  const auto victim = cache / "victim";
  std::ofstream(victim) << "keep me";
  const auto old = Clock::now() - std::chrono::hours(2);
  set_mtime(victim, old);
  // The link sits under the very name the store will choose for this picture.
  const auto link = folder / (std::string(kPngSha1) + ".png");
  fs::create_symlink(victim, link);

  const auto r = store_picture(kPng, Clock::now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), link.native() + ": File exists");
  EXPECT_EQ(ombrel_test::slurp(victim), "keep me");
  // Text and time are both checked: writing through the link would change the first, touching
  // through it the second.
  EXPECT_EQ(mtime_of(victim), old);
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(Picture, PruneRemovesOnlyStalePictureNames) {
  TempDir dir;
  const auto now = Clock::now();
  const std::string hex40(40, 'a');
  struct Entry {
    std::string name;
    // Taken off now to give the file's time, so -48 hours lies two days ahead.
    Clock::duration age;  // negative: in the future
    bool kept;
  };
  // A file goes only when both its name and its age fit. The name is 40 hex digits of either case
  // and a lower-case ".png"; 39 or 41 digits, a g or ".PNG" keep a file at any age here. An age of
  // exactly 86'400 seconds, one day, is kept, and one microsecond more is not.
  const Entry entries[] = {
      {std::string(40, '1') + ".png", std::chrono::hours(25), false},
      {std::string(40, 'B') + ".png", std::chrono::hours(25), false},  // upper-case hex
      {std::string(40, '2') + ".png", std::chrono::seconds(86'400), true},
      {std::string(40, '3') + ".png", std::chrono::seconds(86'401), false},
      {std::string(40, '4') + ".png", std::chrono::seconds(86'400) + std::chrono::microseconds(1), false},
      {std::string(40, '5') + ".png", std::chrono::hours(1), true},
      {std::string(40, '6') + ".png", -std::chrono::hours(48), true},  // from the future
      {std::string(39, '7') + ".png", std::chrono::hours(900), true},
      {std::string(41, '8') + ".png", std::chrono::hours(900), true},
      {hex40 + ".jpg", std::chrono::hours(900), true},
      {hex40 + ".PNG", std::chrono::hours(900), true},
      {std::string(39, 'a') + "g.png", std::chrono::hours(900), true},
      {"notes.txt", std::chrono::hours(900), true},
  };
  for (const auto& e : entries) {
    std::ofstream(dir / e.name) << "x";
    // The ages count from the same now that prune is given. With a clock read inside prune, the
    // row of exactly one day would already be too old.
    set_mtime(dir / e.name, now - e.age);
  }
  // A stale link goes (the link, not what it names); its target stays.
  std::ofstream(dir / "target") << "t";
  const auto link = dir / (std::string(40, 'c') + ".png");
  fs::create_symlink(dir / "target", link);
  // The target keeps its fresh time, so the link goes only if prune looks at the link's own age.
  set_mtime(link, now - std::chrono::hours(30), /*follow=*/false);

  prune(dir.path(), now);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), e.kept) << e.name;
  // Asks for the link itself, since exists would follow it and answer for the target.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(dir / "target"));

  prune(dir / "missing", now);  // nothing to list: nothing happens
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Picture, CleanAtStartPrunesOnItsOwnThread) {
  TempDir cache;
  ScopedEnv xdg("XDG_CACHE_HOME", cache.path().native());
  const auto folder = cache / "ombrel-vask/pictures";
  fs::create_directories(folder);
  const auto stale = folder / (std::string(40, 'd') + ".png");
  std::ofstream(stale) << "x";
  // clean_at_start takes no time from the caller, so the file is made two days old, far past the
  // limit.
  set_mtime(stale, Clock::now() - std::chrono::hours(48));
  clean_at_start();
  // The call does not hand back a result to wait on, so the test watches for the file to vanish.
  // The steady clock keeps the 20 seconds true if the wall clock is moved, and the wait keeps the
  // folder and XDG_CACHE_HOME in place meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(stale) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(fs::exists(stale));
}

// The real desktop road: xdg-open asks mimeapps.list in XDG_CONFIG_HOME for
// the image/png handler, finds its .desktop file in XDG_DATA_HOME and runs
// it; the handler records its argument.
class RealLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // xdg-open relies on the file tool to learn that the picture is image/png, so both must be
    // there.
    const bool have = ::access("/usr/bin/xdg-open", X_OK) == 0 && ::access("/usr/bin/file", X_OK) == 0;
    OMBREL_REQUIRE_REFERENCE(have, "xdg-open (xdg-utils) or file is not installed");
    fs::create_directories(root / "config");
    fs::create_directories(root / "data/applications");
    const auto handler = root / "viewer.sh";
    // Each argument gets a line of its own, so a second argument or a split path would show in the
    // record.
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (root / "opened").native() << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream(root / "data/applications/ombrel-test-viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test viewer\nExec=" << handler.native()
        << " %f\nMimeType=image/png;\n";
    // The variables must outlast SetUp and cover the test body, so their guards live in the
    // fixture instead of in locals.
    env.emplace_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", (root / "cache").native()));
    env.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root / "config").native()));
    env.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (root / "data").native()));
    // The system's data folders are shut out as well, so an image viewer installed on the machine
    // cannot be picked.
    env.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_DIRS", (root / "data").native()));
    // xdg-open takes the generic desktop road, which asks mimeapps.list
    // only when it believes a display is there; no browser as a fallback.
    if (std::getenv("DISPLAY") == nullptr) env.emplace_back(std::make_unique<ScopedEnv>("DISPLAY", ":0"));
    env.emplace_back(std::make_unique<ScopedEnv>("BROWSER", "/bin/false"));
    // With a desktop named in these variables, xdg-open would hand the file to that desktop's own
    // opener and pass the test handler by.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "MATE_DESKTOP_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS"})
      env.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }

  // Members are destroyed in reverse order: the variables are put back first, and only then is the
  // folder they point into removed.
  TempDir root;
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

TEST_F(RealLaunch, TheMimeappsHandlerGetsThePicturePath) {
  // The entry is the file name of the .desktop file that SetUp put under data/applications.
  std::ofstream(root / "config/mimeapps.list") << "[Default Applications]\nimage/png=ombrel-test-viewer.desktop\n";
  const auto opened = open_picture(kPng);
  ASSERT_TRUE(opened) << opened.error();
  // The launcher waits for the handler, which has written its record.
  EXPECT_EQ(ombrel_test::slurp(root / "opened"),
            (root / "cache/ombrel-vask/pictures" / (std::string(kPngSha1) + ".png")).native() + "\n");
}

TEST_F(RealLaunch, ALauncherThatFindsNoHandlerFails) {
  // No handler named, none declaring image/png.
  fs::remove(root / "data/applications/ombrel-test-viewer.desktop");
  // The default names a .desktop file that does not exist, and the one that declared image/png is
  // gone, so both ways to a handler are closed.
  std::ofstream(root / "config/mimeapps.list") << "[Default Applications]\nimage/png=nowhere.desktop\n";
  const auto opened = open_picture(kPng);
  ASSERT_FALSE(opened);
  // The launcher's exit status is carried into the error, so a launch that started but found no
  // handler is not taken for success.
  EXPECT_EQ(opened.error(), "the opener failed (exit status 3)");
  EXPECT_FALSE(fs::exists(root / "opened"));
  // The picture stays stored.
  EXPECT_TRUE(fs::exists(root / "cache/ombrel-vask/pictures" / (std::string(kPngSha1) + ".png")));
}

}  // namespace
}  // namespace ombrel_client_core::picture
