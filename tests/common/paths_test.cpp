/*
 * Drives the path functions through environment variables and checks both the returned path and
 * what appears on disk. ScopedEnv sets a variable for one scope and TempDir gives each test a
 * folder of its own, so the real home stays out of play. Changes that cannot be undone within a
 * process, such as the redirect record or a dropped user id, run in a forked child whose text
 * comes back through in_child. The guard tests are death tests, because the guard ends the process
 * rather than returning an error.
 */
#include "common/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/logging.hpp"
#include "common/temp_env.hpp"

namespace fs = std::filesystem;
namespace paths = ombrel_config_common::paths;
using ombrel_test::in_child;
using ombrel_test::ScopedEnv;
using ombrel_test::TempDir;

namespace {

// Keeps the permission bits with setuid, setgid and sticky. When stat fails the zeroed struct
// gives 0, which differs from the 0700 the tests expect, so a missing folder fails the check.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Folds success and failure into one string, so that a single comparison covers both and a child
// process can send the result back as text.
std::string root_or_error() {
  auto root = paths::ombrel_dir();
  return root ? root->native() : "error: " + root.error().message;
}

}  // namespace

TEST(Paths, StateRootIsMadePrivateInsideOmbrelHome) {
  TempDir t;
  ScopedEnv home("OMBREL_HOME", t.path().native());
  const auto root = paths::ombrel_dir();
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(*root, t.path() / ".ombrel");
  EXPECT_TRUE(fs::is_directory(*root));
  EXPECT_EQ(mode_of(*root), 0700u);

  // Every call sets the mode again.
  ::chmod(root->c_str(), 0755);
  ASSERT_TRUE(paths::ombrel_dir());
  EXPECT_EQ(mode_of(*root), 0700u);
}

TEST(Paths, BaseFolderTable) {
  TempDir t;
  // The unset and the empty case fall back to HOME, so it has to point into the temporary folder
  // as well.
  ScopedEnv user_home("HOME", (t.path() / "home").native());
  struct Case {
    std::optional<std::string> ombrel_home;
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, t.path() / "home/.ombrel"},
      {"", t.path() / "home/.ombrel"},  // empty is unset
      {(t.path() / "x").native(), t.path() / "x/.ombrel"},
      {(t.path() / "y").native() + "/", t.path() / "y/.ombrel"},  // trailing "/"
      {(t.path() / "a/b/c").native(), t.path() / "a/b/c/.ombrel"},  // parents made too
  };
  for (const auto& c : cases) {
    ScopedEnv env("OMBREL_HOME", c.ombrel_home);
    const auto root = paths::ombrel_dir();
    ASSERT_TRUE(root) << c.ombrel_home.value_or("<unset>");
    // Compared in normal form, so that the way the separators are spelled in the result does not
    // matter.
    EXPECT_EQ(root->lexically_normal(), c.expected) << c.ombrel_home.value_or("<unset>");
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
}

TEST(Paths, RelativeOmbrelHomeWarnsOnEveryCallAndResolvesAgainstTheWorkingFolder) {
  TempDir t;
  // The working folder belongs to the whole process. It is saved here and put back before the
  // temporary folder is removed.
  const fs::path cwd = fs::current_path();
  std::optional<ombrel_config_common::logging::WriterGuard> guard;
  {
    // Logging starts while OMBREL_HOME is absolute, which puts the log files under t/.ombrel/logs.
    // The guard is declared outside this block so that it outlives the variable and still covers
    // the calls below.
    ScopedEnv log_home("OMBREL_HOME", t.path().native());
    guard = ombrel_config_common::logging::init("paths", "warn");
    ASSERT_TRUE(guard);
  }
  fs::create_directories(t / "work");
  fs::current_path(t / "work");
  {
    ScopedEnv user_home("HOME", (t.path() / "home").native());
    ScopedEnv relative("OMBREL_HOME", "rel/dir");
    EXPECT_EQ(root_or_error(), "rel/dir/.ombrel");
    EXPECT_EQ(root_or_error(), "rel/dir/.ombrel");
    EXPECT_TRUE(fs::is_directory(t / "work/rel/dir/.ombrel"));
    // Each nested ScopedEnv saves the value set by the one before it. They are destroyed in
    // reverse order, so the variable goes back step by step to what it was before the block.
    ScopedEnv tilde("OMBREL_HOME", "~/x");  // not expanded: relative too
    EXPECT_EQ(root_or_error(), "~/x/.ombrel");
    EXPECT_TRUE(fs::is_directory(t / "work/~/x/.ombrel"));
    ScopedEnv empty("OMBREL_HOME", "");
    // An empty value counts as unset: the root comes from HOME and no warning is added.
    EXPECT_EQ(root_or_error(), (t.path() / "home/.ombrel").native());
  }
  fs::current_path(cwd);
  guard.reset();

  std::string log;
  for (const auto& f : fs::directory_iterator(t / ".ombrel/logs")) log += ombrel_test::slurp(f.path());
  const std::string warning =
      " WARN ombrel_config_common::paths: OMBREL_HOME is a RELATIVE path — the config dir resolves "
      "against the current working directory, not an absolute home; use an absolute path for a "
      "service path=";
  std::size_t count = 0;
  // Two calls with rel/dir and one with ~/x make three warnings. A warning given once per process,
  // or once per value, would make the count smaller.
  for (auto pos = log.find(warning); pos != std::string::npos; pos = log.find(warning, pos + 1)) ++count;
  EXPECT_EQ(count, 3u) << log;
  // The search text ends in "path=", so this also checks that the quoted value follows directly
  // and closes the line.
  EXPECT_NE(log.find(warning + "\"rel/dir\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find(warning + "\"~/x\"\n"), std::string::npos) << log;
}

TEST(Paths, StateRootThatCannotBeCreated) {
  TempDir t;
  // A plain file stands where a parent folder is needed, so creating .ombrel below it fails with
  // ENOTDIR, whose text ends the message.
  std::ofstream(t / "file") << "x";
  ScopedEnv env("OMBREL_HOME", (t.path() / "file").native());
  const auto root = paths::ombrel_dir();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message,
            "cannot create " + (t.path() / "file/.ombrel").native() + ": Not a directory");
}

TEST(Paths, NoHomeFolderAtAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
  // A user id with no record in the user database, and no HOME.
  const auto out = in_child([] {
    ::unsetenv("HOME");
    ::unsetenv("OMBREL_HOME");
    ::unsetenv("OMBREL_ENDPOINTS");
    // When root calls setuid, the real, effective and saved ids all change and the process cannot
    // go back. That is why this runs in a child.
    if (::setuid(54321) != 0) return std::string("setuid failed");
    const auto endpoints = paths::endpoints_dir();
    return root_or_error() + "|" + (endpoints ? endpoints->native() : "none");
  });
  EXPECT_EQ(out, "error: cannot determine the home directory|none");
}

TEST(Paths, SudoRefusesAnotherAccountsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sudo rule applies to root only";
  TempDir t;
  const fs::path alice = t / "alice";
  fs::create_directories(alice);
  // The numeric owner needs no matching account on the machine. The process itself stays root, so
  // the folder's owner differs from the user that would write there.
  ASSERT_EQ(::chown(alice.c_str(), 501, 501), 0);
  const auto refusal = [](const fs::path& root) {
    return "error: " + root.native() +
           " belongs to another account, and a command under sudo writes nothing there: what it "
           "wrote would be root's, and that account could not use its folder any more (#490). "
           "Run this as that account.";
  };

  struct Case {
    std::optional<std::string> sudo_uid;
    fs::path base;
    bool refused;
  };
  const Case cases[] = {
      {"501", alice, true},
      {" 501\n", alice, true},                // trimmed
      {"501", alice / "not/yet", true},       // nearest existing folder decides
      {"0", alice, false},                    // sudo from root: no check
      {"   ", alice, false},                  // blank: no check
      {std::nullopt, alice, false},           // not under sudo
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sudo_uid.value_or("<unset>") + " " + c.base.native());
    ScopedEnv sudo("SUDO_UID", c.sudo_uid);
    ScopedEnv home("OMBREL_HOME", c.base.native());
    const fs::path root = c.base / ".ombrel";
    if (c.refused) {
      EXPECT_EQ(root_or_error(), refusal(root));
      // The refusal has to come before anything is created. For the base alice/not/yet, neither
      // the state root nor the missing parent "not" may be left behind.
      EXPECT_FALSE(fs::exists(root));
      EXPECT_FALSE(fs::exists(alice / "not"));
    } else {
      EXPECT_EQ(root_or_error(), root.native());
      // The call just created the state root as root. Left in place, it would be accepted as
      // root's own in a later case, so each case starts without one.
      fs::remove_all(root);
    }
  }

  // Once the state root exists and is root's own, it is used.
  ScopedEnv sudo("SUDO_UID", "501");
  ScopedEnv home("OMBREL_HOME", alice.native());
  // Made by this process, the folder belongs to root while its parent still belongs to 501. The
  // owner of the existing state root decides, not that of the folder above it.
  fs::create_directory(alice / ".ombrel");
  EXPECT_EQ(root_or_error(), (alice / ".ombrel").native());
}

TEST(Paths, EndpointsFolderIgnoresOmbrelHome) {
  TempDir t;
  ScopedEnv home("HOME", (t.path() / "users/a").native());
  // If this value were consulted, /x would show up in the results below.
  ScopedEnv ombrel_home("OMBREL_HOME", "/x");
  {
    ScopedEnv endpoints("OMBREL_ENDPOINTS", std::nullopt);
    EXPECT_EQ(paths::endpoints_dir(), t.path() / "users/a/.ombrel/endpoints");
    EXPECT_FALSE(fs::exists(t / "users"));  // neither created nor checked
  }
  {
    ScopedEnv endpoints("OMBREL_ENDPOINTS", "");
    EXPECT_EQ(paths::endpoints_dir(), t.path() / "users/a/.ombrel/endpoints");
  }
  // A value that is not empty is taken as the endpoints folder itself, with nothing appended.
  ScopedEnv endpoints("OMBREL_ENDPOINTS", "/run/ombrel-endpoints");
  EXPECT_EQ(paths::endpoints_dir(), fs::path("/run/ombrel-endpoints"));
}

TEST(Paths, RedirectRecordsTheEarlierValueOnce) {
  TempDir t;
  const std::string ardu = (t.path() / "ardu").native();
  const std::string other = (t.path() / "other").native();
  // The record has two levels. An empty outer optional means that no redirect was recorded; an
  // empty inner one means that a redirect was recorded but there was no separate earlier value to
  // keep. The text after the bar is the variable as it stands now.
  const auto describe = [] {
    const auto rec = paths::home_before_redirect();
    const char* env = std::getenv("OMBREL_HOME");
    return std::string(!rec ? "unrecorded" : !*rec ? "none" : "value " + **rec) + " | " +
           (env ? env : "<unset>");
  };
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::vector<std::string> redirects;
    std::string expected;
  };
  // Folders are compared by their components, not as text: going from /a/b to /a/b/ records
  // "none", as the folder is the same, yet the variable takes the new spelling. With two redirects
  // the record keeps /orig and the variable ends at the second folder.
  const Case cases[] = {
      {"no redirect", "/orig", {}, "unrecorded | /orig"},
      {"unset before", std::nullopt, {ardu}, "none | " + ardu},
      {"earlier value kept", "/orig", {ardu}, "value /orig | " + ardu},
      {"same folder with trailing slash", "/a/b", {"/a/b/"}, "none | /a/b/"},
      {"same folder, doubled separator", "/a//b", {"/a/b"}, "none | /a/b"},
      {"second call changes only the variable", "/orig", {ardu, other}, "value /orig | " + other},
      {"blank folders do nothing", "/orig", {"", "  \t"}, "unrecorded | /orig"},
  };
  for (const auto& c : cases) {
    // The record lasts as long as the process, so each case needs a fresh child; otherwise the
    // first recorded redirect would decide the cases after it.
    const auto out = in_child([&] {
      if (c.before) ::setenv("OMBREL_HOME", c.before->c_str(), 1); else ::unsetenv("OMBREL_HOME");
      for (const auto& r : c.redirects) paths::redirect_home(r);
      return describe();
    });
    EXPECT_EQ(out, c.expected) << c.name;
  }

  // After the redirect the state root lies in the new folder.
  const auto root = in_child([&] {
    ::setenv("OMBREL_HOME", (t.path() / "orig").c_str(), 1);
    paths::redirect_home(ardu);
    return root_or_error();
  });
  EXPECT_EQ(root, ardu + "/.ombrel");
  // The child is gone, but the folder it made is still on disk, so the parent can check its mode.
  EXPECT_EQ(mode_of(t / "ardu/.ombrel"), 0700u);
}

TEST(PathsDeathTest, HomeGuardStopsAPathOutsideTheTemporaryFolder) {
  TempDir t;
  ScopedEnv guard("OMBREL_TEST_GUARD", "1");
  ScopedEnv tmpdir("TMPDIR", t.path().native());
  // HOME must lie outside the temporary folder here. A home inside it would stop the run with the
  // other message, the one the next test looks for.
  ScopedEnv user_home("HOME", "/nonexistent-ombrel-home");
  ScopedEnv home("OMBREL_HOME", "/nonexistent-ombrel-base");
  EXPECT_EXIT(paths::ombrel_dir(), testing::ExitedWithCode(paths::kGuardExitStatus),
              "^OMBREL_TEST_GUARD: a test reached /nonexistent-ombrel-base — give it its own "
              "home in a tempdir\n$");
  // The death test runs in another process but on the same file system, so this shows that the
  // guard stopped the call before any folder was made.
  EXPECT_FALSE(fs::exists("/nonexistent-ombrel-base"));

  ScopedEnv endpoints("OMBREL_ENDPOINTS", "/nonexistent-ombrel-endpoints");
  EXPECT_EXIT(paths::endpoints_dir(), testing::ExitedWithCode(paths::kGuardExitStatus),
              "a test reached /nonexistent-ombrel-endpoints");
}

TEST(PathsDeathTest, HomeGuardStopsWhenTheHomeLiesInTheTemporaryFolder) {
  TempDir t;
  ScopedEnv guard("OMBREL_TEST_GUARD", "1");
  ScopedEnv tmpdir("TMPDIR", t.path().native());
  ScopedEnv user_home("HOME", (t.path() / "home").native());
  // The base alone would pass, as it lies inside the temporary folder. It is the home beside it
  // that stops the call.
  ScopedEnv home("OMBREL_HOME", (t.path() / "base").native());
  EXPECT_EXIT(paths::ombrel_dir(), testing::ExitedWithCode(paths::kGuardExitStatus),
              "^OMBREL_TEST_GUARD: the temp dir " + t.path().native() + " contains your home " +
                  t.path().native() +
                  "/home, so no test home would be apart from it — set TMP/TEMP \\(TMPDIR on "
                  "unix\\) to a real temp dir\n$");
}

TEST(Paths, HomeGuardLetsTemporaryPathsPassAndIsOffUnlessExactlyOne) {
  TempDir t;
  TempDir outside_tmp;  // a sibling of t, so outside it
  ScopedEnv tmpdir("TMPDIR", t.path().native());
  ScopedEnv user_home("HOME", "/nonexistent-ombrel-home");
  {
    ScopedEnv guard("OMBREL_TEST_GUARD", "1");
    ScopedEnv home("OMBREL_HOME", (t.path() / "base").native());
    EXPECT_EQ(root_or_error(), (t.path() / "base/.ombrel").native());
  }
  // The value is compared exactly and not trimmed, so " 1" leaves the guard off, whereas SUDO_UID
  // with blanks around it is still read.
  for (const char* value : {"true", "0", "", " 1"}) {
    ScopedEnv guard("OMBREL_TEST_GUARD", value);
    // With the guard on, this folder would end the process, since it lies outside TMPDIR. Getting
    // a path back shows that the guard is off.
    ScopedEnv home("OMBREL_HOME", outside_tmp.path().native());
    EXPECT_EQ(root_or_error(), (outside_tmp.path() / ".ombrel").native()) << value;
  }
}

// Works on the text alone, so none of these paths need exist. A ".." removes the component before
// it: a/.. leaves an empty list, while a/../.. has nothing left to remove and gives no value at
// all. The root "/" is a component of its own and cannot be removed.
TEST(Paths, LexicalComponents) {
  using V = std::vector<std::string>;
  struct Case {
    const char* path;
    std::optional<V> expected;
  };
  const Case cases[] = {
      {"/a/b/../c", V{"/", "a", "c"}},
      {"/a/./b/", V{"/", "a", "b"}},
      {"a/b", V{"a", "b"}},
      {"a/..", V{}},
      {"/", V{"/"}},
      {"/..", std::nullopt},
      {"a/../..", std::nullopt},
      {"", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::lexical_components(c.path), c.expected) << c.path;
  // The byte FF is not valid UTF-8 and becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(paths::lexical_components("/a/\xff"), (V{"/", "a", "\xEF\xBF\xBD"}));
}

// Compares whole components after resolving "..", so /ab is not under /a, and /tmp/x/../../etc is
// /etc and not under /tmp. A path counts as under itself. The answer is false when either side
// climbs above its start, when the base is empty, or when only one side is absolute. Letter case
// matters.
TEST(Paths, IsUnderTable) {
  struct Case {
    const char* path;
    const char* base;
    bool expected;
  };
  const Case cases[] = {
      {"/a/b/../c", "/a", true}, {"/a", "/a", true},        {"/ab", "/a", false},
      {"/x", "/..", false},      {"a/b", "", false},        {"a/b", "/a", false},
      {"/a/b", "/a/b/c", false}, {"/A/b", "/a", false},     {"/a/b", "/", true},
      {"a/b", "a", true},        {"/a/../..", "/", false},  {"/tmp/x/../../etc", "/tmp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::is_under(c.path, c.base), c.expected) << c.path << " under " << c.base;
  }
}
