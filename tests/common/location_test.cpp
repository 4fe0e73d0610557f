/*
 * Checks how an executable's path and the mount under it decide what kind of install site it is.
 * Fixed tables cover the rules on paths and facts, and findmnt gives a second opinion on real
 * mounts; both sides go through describe, so they are compared as text. Tests that need mounts of
 * their own make them in a child process, which hands back a string. The parent then skips if that
 * string says the mounts could not be made, or compares it with the expected answer.
 */
#include "common/location.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <fstream>

#include "common/temp_env.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;
namespace location = ombrel_config_common::location;
using location::InstallSite;
using location::SiteFacts;
using Kind = location::InstallSite::Kind;
using ombrel_test::TempDir;

namespace {

// Gives a command's output, trimmed. A command that cannot be started and one that prints nothing
// both give an empty string.
std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return std::string(ombrel_config_common::trim(out));
}

// What findmnt says about the mount holding a folder, in SiteFacts' terms.
SiteFacts findmnt_facts(const fs::path& folder) {
  // With -T findmnt looks up the mount that holds the path, so the folder need not be a mount
  // point itself.
  const std::string target = " -T '" + folder.native() + "'";
  SiteFacts facts;
  facts.fs_type = run("findmnt -n -o FSTYPE" + target);
  facts.read_only = run("findmnt -n -o OPTIONS" + target).starts_with("ro");
  // The -v leaves out the "[/folder]" that findmnt otherwise adds to the source of a bind mount,
  // which would keep the path from being found.
  const std::string source = run("findmnt -n -v -o SOURCE" + target);
  // Only an existing absolute path outside /dev counts as the origin. A label such as "tmpfs" or a
  // device leaves mount_from empty.
  if (source.starts_with("/") && !source.starts_with("/dev/") && fs::exists(source)) {
    facts.mount_from = source;
  }
  return facts;
}

// One short text per answer, such as "tmpfs ro -", keeps a failed comparison readable.
std::string describe(const std::optional<SiteFacts>& f) {
  if (!f) return "none";
  return f->fs_type + (f->read_only ? " ro " : " rw ") + f->mount_from.value_or("-");
}

}  // namespace

TEST(Location, BundleFromExecutable) {
  struct Case {
    const char* executable;
    std::optional<fs::path> bundle;
  };
  // The bundle is the folder above Contents/MacOS, and its own name does not matter: /x needs no
  // ".app". In the last case the executable is itself called MacOS and its parent is Contents, so
  // the pattern is one level short.
  const Case cases[] = {
      {"/Applications/App.app/Contents/MacOS/app", fs::path("/Applications/App.app")},
      {"/x/Contents/MacOS/app", fs::path("/x")},
      {"/usr/local/bin/app", std::nullopt},
      {"/x/contents/MacOS/app", std::nullopt},  // names compared case-sensitively
      {"/x/Contents/MacOSX/app", std::nullopt},
      {"/x/Contents/MacOS", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(location::bundle_from_executable(c.executable), c.bundle) << c.executable;
}

TEST(Location, SiteFromFacts) {
  struct Case {
    std::optional<SiteFacts> facts;
    InstallSite expected;
  };
  // The type nullfs means translocated only together with read-only; a writable nullfs is an
  // ordinary writable site. The origin is passed on when known and is not needed for the verdict.
  const Case cases[] = {
      {std::nullopt, {Kind::Unknown, std::nullopt}},
      {SiteFacts{"apfs", false, std::nullopt}, {Kind::Writable, std::nullopt}},
      {SiteFacts{"nullfs", true, "/Users/a/Downloads/App.app"}, {Kind::Translocated, "/Users/a/Downloads/App.app"}},
      {SiteFacts{"nullfs", true, std::nullopt}, {Kind::Translocated, std::nullopt}},
      {SiteFacts{"hfs", true, std::nullopt}, {Kind::ReadOnly, std::nullopt}},
      {SiteFacts{"nullfs", false, std::nullopt}, {Kind::Writable, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(location::site_of(c.facts), c.expected) << describe(c.facts);
}

TEST(Location, FactsMatchFindmnt) {
  TempDir t;
  for (const fs::path& folder : {t.path(), fs::path("/"), fs::path("/proc"), fs::path("/dev")}) {
    EXPECT_EQ(describe(location::site_facts(folder)), describe(findmnt_facts(folder))) << folder;
  }
  EXPECT_FALSE(location::site_facts(t / "missing"));
  // The length 5 keeps the zero byte inside the path. A system call would stop there and look at
  // "/tm" instead, so such a path has to give no facts.
  EXPECT_FALSE(location::site_facts(std::string("/tm\0p", 5)));
}

TEST(Location, InstallSiteOfRealFolders) {
  TempDir t;
  // Only the folders are made: the site is judged without the executable being there.
  fs::create_directories(t / "App.app/Contents/MacOS");
  EXPECT_EQ(location::install_site(t / "App.app/Contents/MacOS/app").kind, Kind::Writable);
  EXPECT_EQ(location::install_site("/usr/local/bin/app").kind, Kind::Unknown);
  // The path has the shape of a bundle, but there is no such folder to take facts from.
  EXPECT_EQ(location::install_site("/nonexistent-ombrel/Contents/MacOS/app").kind, Kind::Unknown);
}

TEST(Location, ReadOnlyMounts) {
  TempDir t;
  fs::create_directories(t / "origin");
  fs::create_directories(t / "ro");
  // A private mount namespace of a child, so nothing is mounted for anyone else.
  const auto out = ombrel_test::in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
    // The new namespace starts with copies of mounts that may still be shared. Without this step,
    // a mount made here could spread back to the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: no private mounts";
    std::string result;
    // A tmpfs takes its source as a mere label, so a device or a missing path will do as well as a
    // folder. Only the existing folder may come back as the origin; the other two show "-".
    for (const std::string& source : {(t.path() / "origin").native(), std::string("/dev/null"),
                                     std::string("/nonexistent-ombrel-source")}) {
      if (::mount(source.c_str(), (t / "ro").c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
        return "skip: cannot mount";
      }
      // Both answers and findmnt's are taken while the mount is up, before the umount that clears
      // the place for the next source.
      const auto facts = location::site_facts(t / "ro");
      const auto site = location::install_site(t / "ro/Contents/MacOS/app");
      result += describe(facts) + (site.kind == Kind::ReadOnly ? " ReadOnly" : " other") + " | " +
                describe(findmnt_facts(t / "ro")) + "\n";
      ::umount((t / "ro").c_str());
    }
    return result;
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  const std::string origin = (t.path() / "origin").native();
  EXPECT_EQ(out, "tmpfs ro " + origin + " ReadOnly | tmpfs ro " + origin +
                     "\ntmpfs ro - ReadOnly | tmpfs ro -\ntmpfs ro - ReadOnly | tmpfs ro -\n");
}

TEST(Location, LinuxInstallRoot) {
  TempDir t;
  fs::create_directories(t / "site/bin");
  fs::create_directories(t / "bare/bin");
  fs::create_directories(t / "linked/bin");
  { std::ofstream(t / "site/.ombrel-install"); }
  // The link leads to a real marker file, so being a link is the only thing that can rule this
  // folder out.
  fs::create_symlink(t / "site/.ombrel-install", t / "linked/.ombrel-install");
  fs::create_directories(t / "dir/bin");
  fs::create_directories(t / "dir/.ombrel-install");
  struct Case {
    fs::path executable;
    std::optional<fs::path> root;
  };
  const Case cases[] = {
      {t / "site/bin/ombrel-ardu", t / "site"},
      {t / "bare/bin/ombrel-ardu", std::nullopt},    // no marker
      {t / "linked/bin/ombrel-ardu", std::nullopt},  // the marker is a link
      {t / "dir/bin/ombrel-ardu", std::nullopt},     // the marker is a folder
      {t / "site/ombrel-ardu", std::nullopt},        // not in bin/
  };
  for (const auto& c : cases) {
    EXPECT_EQ(location::install_root_from_executable(c.executable), c.root) << c.executable;
    // An executable outside a marked root has no known site, even though its folder is writable.
    EXPECT_EQ(location::install_site(c.executable).kind, c.root ? Kind::Writable : Kind::Unknown) << c.executable;
  }
  // A read-only bind of the same site, in a private mount namespace; findmnt agrees.
  const auto out = ombrel_test::in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: no private mounts";
    const std::string site = (t / "site").native();
    // Binding the folder onto itself makes it a mount of its own. The read-only flag needs the
    // second call, because the first bind ignores it.
    if (::mount(site.c_str(), site.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, site.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return "skip: cannot bind-mount";
    }
    const auto kind = location::install_site(t / "site/bin/ombrel-ardu").kind;
    // The mount options begin with "ro" or "rw", so two characters are enough.
    return std::string(kind == Kind::ReadOnly ? "ReadOnly" : "other") + " " +
           run("findmnt -no OPTIONS -T '" + site + "'").substr(0, 2);
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  EXPECT_EQ(out, "ReadOnly ro");
}
