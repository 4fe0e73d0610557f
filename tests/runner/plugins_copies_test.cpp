// The per-runner plugin copies: slots made through a staging folder and
// checked, a changed copy passed over, the tolerated extras, what a reader
// may use, the freeing of slots, and the start-up tidy.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "runner/plugins/copies.hpp"
#include "runner/plugins/print.hpp"
#include "support.hpp"

namespace ombrel_runner::plugins::copy {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// An installed plugin folder and the place for its copies, fresh for each test. The base itself is
// not created, just its parent, so a test can leave that to the preparation or put a file or a
// link there first.
struct Folder {
  TempDir tmp;
  fs::path installed = tmp / "installed" / "linker";
  fs::path base = tmp / "root" / "linker";
  std::string print;
  Folder() {
    fs::create_directories(installed / ".claude-plugin");
    fs::create_directories(installed / "skills" / "x");
    write_file(installed / ".claude-plugin" / "plugin.json", "{\"name\":\"ov-linker\"}");
    write_file(installed / "x", "one");
    write_file(installed / "skills" / "x" / "SKILL.md", "two");
    ::chmod((installed / "x").c_str(), 0750);
    // Taken after the files and the mode are in place, because the print has to describe the
    // finished folder. Whatever a test changes in it later no longer matches.
    print = print::fingerprint(installed).value();
    fs::create_directories(base.parent_path());
  }
  // By default every copy counts as in use, so a preparation that finds a bad copy cannot free it
  // and has to move on to another slot.
  std::expected<fs::path, std::string> prepare(bool reader = false, InUse in_use = [](const fs::path&) { return true; }) {
    return prepared(installed, print, base, reader, in_use);
  }
};

bool logged(std::vector<std::string> lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(PluginCopies, FirstPreparationCopiesThroughStagingThenReuses) {
  Folder f;
  auto slot = f.prepare();
  ASSERT_TRUE(slot) << slot.error();
  EXPECT_EQ(*slot, f.base / f.print);
  // diff compares names and contents but not modes, which is why the 0750 set on x is checked
  // separately.
  EXPECT_EQ(std::system(("diff -r '" + f.installed.string() + "' '" + slot->string() + "'").c_str()), 0);
  EXPECT_EQ(fs::status(*slot / "x").permissions() & fs::perms::all, fs::perms(0750));
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(f.base)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{f.print});  // no staging folder left
  const auto inode = fs::status(*slot / "x").type();
  struct stat before {};
  ::stat((*slot / "x").c_str(), &before);
  EXPECT_EQ(f.prepare().value(), *slot);
  struct stat after {};
  ::stat((*slot / "x").c_str(), &after);
  // The same inode before and after shows that the second preparation used the copy as it stood
  // and did not write the file again.
  EXPECT_EQ(before.st_ino, after.st_ino);
  (void)inode;
}

TEST(PluginCopies, ChangedCopyIsPassedOverByTheOwnerAndRefusedToAReader) {
  Folder f;
  ombrel_test::LogCapture log;
  ASSERT_TRUE(f.prepare());
  // The new text has the same length as the old, so the change shows in the content and not in the
  // size.
  write_file(f.base / f.print / "x", "onE");
  // A reader may use a good copy but not make one. It asks before the owner does, while slot 0 is
  // the sole copy and is spoilt.
  EXPECT_EQ(f.prepare(true).error(),
            "no good copy under " + f.base.string() + " and another runner looks after them");
  // Slot 0 has the bare print as its name and later slots add a number. The owner leaves the
  // changed copy where it is and fills the next one.
  EXPECT_EQ(f.prepare().value(), f.base / (f.print + "-1"));
  EXPECT_TRUE(logged(log.lines(), "a plugin copy no longer matches copy=\"" + (f.base / f.print).string() +
                                      "\" differs=\"x (changed)\""));
}

TEST(PluginCopies, Differences) {
  Folder f;
  const fs::path c = f.tmp / "copy";
  fs::copy(f.installed, c, fs::copy_options::recursive);
  // Two extras are tolerated in a copy: a tsconfig.json at its top and anything under
  // .claude-plugin/types, however deep.
  fs::create_directories(c / ".claude-plugin" / "types" / "deep");
  write_file(c / "tsconfig.json", "{}");
  write_file(c / ".claude-plugin" / "types" / "deep" / "a.d.ts", "x");
  EXPECT_EQ(differences(c, f.installed).value(), std::vector<std::string>{});
  // The tolerated name counts at the top alone; in a subfolder the same file is foreign.
  write_file(c / "skills" / "tsconfig.json", "{}");
  fs::remove(c / "x");
  EXPECT_EQ(differences(c, f.installed).value(),
            (std::vector<std::string>{"skills/tsconfig.json (foreign)", "x (missing)"}));
}

TEST(PluginCopies, Refusals) {
  struct Case {
    const char* what;
    std::function<void(Folder&)> arrange;
    // The expected text is a function because it contains temporary paths, which are not known
    // until the case's Folder exists.
    std::function<std::string(Folder&)> text;
  };
  const std::vector<Case> cases = {
      {"link inside the installed folder",
       [](Folder& f) { fs::create_symlink(f.installed / "x", f.installed / "skills" / "l"); },
       [](Folder& f) {
         // The link points to a file inside the same folder and is still refused, so the target
         // makes no difference.
         return f.installed.string() + " cannot be read: not a file or a folder: " +
                (f.installed / "skills" / "l").string();
       }},
      {"installed folder changed", [](Folder& f) { write_file(f.installed / "x", "other"); },
       [](Folder& f) { return f.installed.string() + " is not the folder this runner was built with"; }},
      {"base is a file", [](Folder& f) { write_file(f.base, ""); },
       [](Folder& f) { return f.base.string() + " is no folder for the plugin's copies"; }},
      {"base is a link",
       [](Folder& f) {
         fs::create_directories(f.tmp / "elsewhere");
         fs::create_directory_symlink(f.tmp / "elsewhere", f.base);
       },
       [](Folder& f) { return f.base.string() + " is a link, and the copies are not written through one"; }},
  };
  for (const auto& c : cases) {
    Folder f;
    // The print was taken when the Folder was built, so a change made here counts as a difference
    // from what the runner expects.
    c.arrange(f);
    auto got = f.prepare();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.text(f)) << c.what;
  }
}

// A plain file in slot 0 does not fail the preparation: the owner logs it and goes on to slot 1.
TEST(PluginCopies, FileInASlotIsPassedOver) {
  Folder f;
  ombrel_test::LogCapture log;
  fs::create_directories(f.base);
  write_file(f.base / f.print, "");
  EXPECT_EQ(f.prepare().value(), f.base / (f.print + "-1"));
  EXPECT_TRUE(logged(log.lines(), "what stands where a plugin copy goes is no folder; passed over path=\"" +
                                      (f.base / f.print).string() + "\""));
}

TEST(PluginCopies, AllSlotsTaken) {
  for (const bool used : {true, false}) {
    Folder f;
    fs::create_directories(f.base);
    // Slots run from 0 to kLastSlot inclusive, 16 in all by the message below. Each holds a single
    // stale file, so none can be used as it is.
    for (int k = 0; k <= kLastSlot; ++k) {
      fs::create_directories(slot_dir(f.base, f.print, k));
      write_file(slot_dir(f.base, f.print, k) / "x", "stale");
    }
    // The same full set of slots is tried twice: with all in use there is nothing to free and the
    // preparation fails; with none in use it can clear room.
    auto got = f.prepare(false, [&](const fs::path&) { return used; });
    if (used) {
      EXPECT_EQ(got.error(), "16 copies of " + f.print + " under " + f.base.string() + " differ and are in use");
    } else {
      EXPECT_EQ(got.value(), f.base / (f.print + "-1"));
      // Freeing does not stop at the first slot needed: slot 1 is cleared and filled again, and
      // slot 2 is gone as well.
      EXPECT_FALSE(fs::exists(f.base / (f.print + "-2")));
      EXPECT_TRUE(fs::exists(f.base / f.print));  // slot 0 is never removed here
    }
  }
}

TEST(PluginCopies, TidyKeepsSlotZeroAndWhatIsInUse) {
  Folder f;
  ombrel_test::LogCapture log;
  ASSERT_TRUE(f.prepare());
  const fs::path old = f.base / (std::string(64, 'a') + "-3");
  // Beside the good slot 0 stand a numbered copy of another print, another print's slot 0, a
  // staging folder and a second slot of the current print. The callback reports the first of these
  // as in use, and the other three have to go.
  for (const auto& p : {old, f.base / (std::string(64, 'b')), f.base / (".new-1-" + f.print), f.base / (f.print + "-2")})
    fs::create_directories(p / "sub");
  tidy(f.base, f.print, [&](const fs::path& p) { return p == old; });
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(f.base)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{old.filename().string(), f.print};
  // Directory order is unspecified and the print's first character is not known here, so both
  // lists are sorted before they are compared.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  // A plain file where the base folder goes.
  const fs::path other = f.tmp / "root" / "connector";
  write_file(other, "");
  // The copies' folder has to be a folder, so a plain file in its place is removed, not kept as
  // something unknown.
  tidy(other, f.print, [](const fs::path&) { return false; });
  EXPECT_FALSE(fs::exists(other));
  // Strays in the root.
  fs::create_directories(f.tmp / "root" / "unknown");
  // The link leads to the folder that holds everything in this test. If the tidy followed it while
  // deleting, the good copy checked at the end would be lost.
  fs::create_directory_symlink(f.tmp.path(), f.tmp / "root" / "a-link");
  write_file(f.tmp / "root" / "plain", "");
  // The callback names the folders that belong in the root. Other folders and links are removed,
  // while a plain file directly in the root stays.
  tidy_strays(f.tmp / "root", [&](const fs::path& p) { return p == f.base; });
  EXPECT_FALSE(fs::exists(f.tmp / "root" / "unknown"));
  // symlink_status looks at the link itself; a check that followed it would report on the target
  // instead.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(f.tmp / "root" / "a-link")));
  EXPECT_TRUE(fs::exists(f.tmp / "root" / "plain"));
  EXPECT_TRUE(fs::exists(f.base / f.print));
  EXPECT_TRUE(logged(log.lines(), "a file stood where the plugin's copies go; removed path=\"" + other.string() + "\""));
}

}  // namespace
}  // namespace ombrel_runner::plugins::copy
