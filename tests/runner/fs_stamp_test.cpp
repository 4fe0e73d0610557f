// File change stamps on real files, links and folders.
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "runner/fs_stamp.hpp"
#include "support.hpp"

namespace ombrel_runner::fs_stamp {
namespace {

namespace fs = std::filesystem;

// Sets access and modification time alike, in seconds and microseconds. A failed assertion here
// leaves only this helper, not the calling test.
void set_mtime(const fs::path& p, long sec, long usec) {
  const struct timeval times[2] = {{sec, usec}, {sec, usec}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

TEST(FsStamp, SizeAndMillisecondsOfTheTarget) {
  test::TempDir dir;
  const auto f = dir / "history.jsonl";
  test::write_file(f, std::string(1234, 'x'));
  // 1 s and 500,999 µs are 1500.999 ms, and the stamp holds 1500: the rest is cut off, not
  // rounded.
  set_mtime(f, 1, 500'999);
  EXPECT_EQ(stamp(f.string()), "1234:1500");

  // Same size, same millisecond: the same stamp; a size change alone differs.
  test::write_file(f, std::string(1234, 'y'));
  set_mtime(f, 1, 500'000);
  EXPECT_EQ(stamp(f.string()), "1234:1500");
  test::write_file(f, std::string(1235, 'y'));
  set_mtime(f, 1, 500'000);
  EXPECT_EQ(stamp(f.string()), "1235:1500");

  // A time before 1970 is stamped as 0, not as a negative number.
  set_mtime(f, -5, 0);  // before the epoch
  EXPECT_EQ(stamp(f.string()), "1235:0");

  fs::create_symlink(f, dir / "link");
  // The time is set on the file and read through the link, so the stamp describes the target.
  set_mtime(f, 1'700'000'000, 123'456);
  EXPECT_EQ(stamp((dir / "link").string()), "1235:1700000000123");
  fs::create_symlink(dir / "missing", dir / "broken");

  // A folder's size depends on the file system, so it is asked for here.
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  const std::string folder = stamp(dir.path().string());
  EXPECT_TRUE(folder.starts_with(std::to_string(st.st_size) + ":")) << folder;

  // The length 3 keeps the zero byte inside the string.
  for (const std::string& none : {(dir / "missing").string(), (dir / "broken").string(), std::string("a\0b", 3),
                                  std::string()})
    EXPECT_EQ(stamp(none), "");
}

}  // namespace
}  // namespace ombrel_runner::fs_stamp
