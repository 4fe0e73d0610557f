// Folder browsing over real folder trees: roots, listings, links, limits,
// names and folder creation.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "runner/browse/config.hpp"
#include "runner/browse/listing.hpp"
#include "runner/browse/make_dir.hpp"
#include "runner/browse/path_tests.hpp"
#include "support.hpp"

namespace ombrel_runner::browse {
namespace {

namespace fs = std::filesystem;

std::string text_of(BrowseError e) { return std::string(message(e)); }

// Success gives the empty string, so a single comparison covers both outcomes and a failure prints
// the error's words.
template <class T>
std::string error_text(const std::expected<T, BrowseError>& r) {
  return r ? "" : text_of(r.error());
}

// Keeps the listing's order, so comparing against a vector checks the sorting as well as the
// contents.
std::vector<std::string> names(const DirListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.name);
  return out;
}

// Runs `body` as the unprivileged user "nobody" in a child process when this
// process is root (where permission bits do not hold), else here; gives
// body's result.
bool as_unprivileged(const std::function<bool()>& body) {
  // The body reports through its return value because in the forked case a gtest failure recorded
  // in the child would not reach the parent.
  if (::geteuid() != 0) return body();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to go first: once the user id is dropped, the process may no longer change its
    // group. Exit code 2 marks a failed drop, which the parent reads as false like any other
    // non-zero code.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal also counts as false, since it did not exit normally.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(BrowseConfig, RootsAndDefaultFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "real/inner");
  fs::create_directory_symlink(dir / "real", dir / "link");
  test::write_file(dir / "real/file", "x");
  const auto real = fs::canonical(dir / "real");

  // One usable root given through a link, one that does not exist and one that is a plain file.
  // Only the first survives, stored as the link's target; the other two each leave a warning, in
  // input order.
  auto c = BrowseConfig::from_raw({(dir / "link").string(), (dir / "missing").string(), (dir / "real/file").string()},
                                  (dir / "link/inner").string());
  EXPECT_EQ(c.roots, std::vector<fs::path>{real});
  // The default folder is resolved through the link too, so it can be compared with the resolved
  // roots.
  EXPECT_EQ(c.default_cwd, real / "inner");
  EXPECT_EQ(c.warnings, (std::vector<std::string>{
                            "allowed_root ignored (not a directory): " + (dir / "missing").string(),
                            "allowed_root ignored (not a directory): " + (dir / "real/file").string(),
                        }));

  // A plain file is refused as default folder even though it lies under the root, and with the
  // same words as a folder outside.
  auto file_default = BrowseConfig::from_raw({real.string()}, (dir / "real/file").string());
  EXPECT_EQ(file_default.default_cwd, std::nullopt);
  EXPECT_EQ(file_default.warnings,
            std::vector<std::string>{"default_cwd ignored (outside allowed_roots): " + (dir / "real/file").string()});
  // The default here is an ancestor of the only root, which does not count as inside it.
  auto outside = BrowseConfig::from_raw({(dir / "real/inner").string()}, dir.path().string());
  EXPECT_EQ(outside.warnings.size(), 1u);
  // With no roots there is nothing to be outside of, so an existing folder is accepted and stored
  // in canonical form.
  auto no_roots = BrowseConfig::from_raw({}, dir.path().string());
  EXPECT_EQ(no_roots.default_cwd, fs::canonical(dir.path()));
  auto missing_default = BrowseConfig::from_raw({}, "/no/such/folder");
  EXPECT_EQ(missing_default.warnings, std::vector<std::string>{"default_cwd ignored (not found): /no/such/folder"});
}

TEST(BrowseConfig, UnreadableRootStaysWithHint) {
  test::TempDir dir;
  // The parent is opened to 0755 so that "nobody" can reach the locked folder at all; otherwise
  // the test would meet a different failure from the one it is about.
  const fs::path locked = dir / "locked";
  fs::create_directories(locked);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(locked.c_str(), 0700);
  // Mode 0700 shuts out "nobody" when root owns the folder. Without root the test runs as the
  // owner, who could still read at 0700, so all bits are cleared; they are put back at the end so
  // the folder can be removed.
  if (::geteuid() != 0) ::chmod(locked.c_str(), 0000);
  const std::string want =
      "allowed_root is not readable — " + std::string(kFullDiskAccessHint) + ": " + fs::canonical(locked).string();
  EXPECT_TRUE(as_unprivileged([&] {
    auto c = BrowseConfig::from_raw({locked.string()}, std::nullopt);
    auto listed = browse(locked.string(), c);
    // An unreadable root is kept and warned about, unlike a missing one, and browsing it reports
    // Blocked.
    return c.roots.size() == 1 && c.warnings == std::vector<std::string>{want} && !listed &&
           listed.error() == BrowseError::Blocked;
  }));
  ::chmod(locked.c_str(), 0700);
}

TEST(BrowseListing, RootsParentsAndRefusals) {
  test::TempDir dir;
  fs::create_directories(dir / "a/b/c");
  // Shares the text prefix "a/b" with the root but is a sibling, so a plain string comparison
  // would wrongly let it in.
  fs::create_directories(dir / "a/bc");
  fs::create_directories(dir / "z");
  // A link inside the root whose target is outside it: it appears in the listing of `b`, but
  // opening it is refused.
  fs::create_directory_symlink(dir / "z", dir / "a/b/out");
  const auto b = fs::canonical(dir / "a/b");
  const auto one = BrowseConfig::from_raw({b.string()}, std::nullopt);
  const auto two = BrowseConfig::from_raw({b.string(), fs::canonical(dir / "z").string()}, std::nullopt);

  // A path of blanks only is treated as no path and gives the list of roots, named by their full
  // paths.
  auto roots = browse("  \t", two);
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->path, "");
  EXPECT_EQ(roots->parent, std::nullopt);
  EXPECT_EQ(names(*roots), (std::vector<std::string>{b.string(), fs::canonical(dir / "z").string()}));

  auto top = browse(b.string(), one);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->parent, std::nullopt);
  EXPECT_EQ(names(*top), (std::vector<std::string>{"c", "out"}));  // the link to a folder is listed
  // The entry carries the link's own path, not that of its target.
  EXPECT_EQ(top->entries[1].path, (b / "out").string());
  // With several roots, the parent of a root is the empty path, which leads back to the list of
  // roots. With a single root there is no such list to return to, so the parent is absent.
  EXPECT_EQ(browse(b.string(), two)->parent, "");
  EXPECT_EQ(browse((b / "c").string(), one)->parent, b.string());

  struct Bad {
    std::string path;
    BrowseError error;
  };
  const Bad bad[] = {
      {(dir / "a/bc").string(), BrowseError::OutsideRoots},
      {(b / "out").string(), BrowseError::OutsideRoots},  // a link out of the roots
      {"projects", BrowseError::NotAbsolute},
      {"//server/x", BrowseError::OutsideRoots},
      {(b / "nope").string(), BrowseError::NotFound},
  };
  for (const auto& x : bad) EXPECT_EQ(error_text(browse(x.path, one)), text_of(x.error)) << x.path;
  test::write_file(b / "c/file", "x");
  EXPECT_EQ(error_text(browse((b / "c/file").string(), one)), "not a directory");

  // A default-constructed config has no roots, which turns browsing off for a missing path, an
  // empty one and a real folder alike.
  const BrowseConfig off;
  for (std::optional<std::string> p : {std::optional<std::string>{}, std::optional<std::string>{""},
                                       std::optional<std::string>{b.string()}})
    EXPECT_EQ(error_text(browse(p, off)), "browsing is not enabled on this runner");
}

TEST(BrowseListing, ManyFoldersNamesAndGnuFind) {
  test::TempDir dir;
  const fs::path big = dir / "big";
  fs::create_directories(big);
  // 1500 folders against a limit of 1000 entries, so the listing is cut and has to say so.
  for (int i = 0; i < 1500; ++i) fs::create_directory(big / ("d" + std::to_string(i)));
  const auto config = BrowseConfig::from_raw({dir.path().string()}, std::nullopt);
  auto l = browse(big.string(), config);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->entries.size(), 1000u);
  EXPECT_TRUE(l->truncated);
  // Plain byte order is a fair check here only because these names are all "d" plus digits, where
  // letter case plays no part; "d10" comes before "d2".
  EXPECT_TRUE(std::is_sorted(l->entries.begin(), l->entries.end(),
                             [](const auto& x, const auto& y) { return x.name < y.name; }));

  const fs::path mixed = dir / "mixed";
  fs::create_directories(mixed);
  // Chosen for the sort order. By bytes "Zed" would precede "b", and "\xC3\x89z" would precede
  // "\xC3\xA9t\xC3\xA9"; ignoring case, the accented first letters are equal and "t" sorts before
  // "z".
  for (auto n : {"b", "A", "\xC3\xA9t\xC3\xA9", "\xC3\x89z", "c", "tab\there", "Zed"}) fs::create_directory(mixed / n);
  test::write_file(mixed / "plain-file", "x");
  fs::create_directory_symlink(dir / "big", mixed / "to-big");
  // Neither this broken link nor the plain file above may be listed, while the link to a folder
  // is.
  fs::create_symlink(dir / "nowhere", mixed / "dangling");
  auto m = browse(mixed.string(), config);
  ASSERT_TRUE(m);
  EXPECT_EQ(names(*m), (std::vector<std::string>{"A", "b", "c", "tabhere", "to-big", "Zed", "\xC3\xA9t\xC3\xA9",
                                                 "\xC3\x89z"}));
  // The tab is dropped from the name shown but kept in the path, which must still open the real
  // folder.
  EXPECT_EQ(m->entries[3].path, (mixed / "tab\there").string());
  EXPECT_FALSE(m->truncated);

  // The same set as GNU find, following links.
  FILE* f = ::popen(("find -L '" + mixed.string() + "' -mindepth 1 -maxdepth 1 -type d -printf '%f\\n' 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  std::multiset<std::string> found;
  // Splits the output at newlines, which works because none of the names made above contains one.
  for (std::size_t i = 0, j; (j = out.find('\n', i)) != std::string::npos; i = j + 1) found.insert(out.substr(i, j - i));
  std::multiset<std::string> listed;
  // Uses the last part of the path instead of the entry's name, since the name has lost its tab
  // and would not match what find prints.
  for (const auto& e : m->entries) listed.insert(fs::path(e.path).filename().string());
  EXPECT_EQ(listed, found);
}

TEST(BrowseSystem, RootsFilesAndParents) {
  // With no path the answer is a list holding just "/", marked by fs_root. Going up from "/" leads
  // back to it through the empty parent.
  auto none = browse_system(std::nullopt, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->fs_root);
  EXPECT_EQ(names(*none), std::vector<std::string>{"/"});
  EXPECT_EQ(none->path, "");
  EXPECT_EQ(none->parent, std::nullopt);

  auto slash = browse_system("/", false);
  ASSERT_TRUE(slash);
  EXPECT_FALSE(slash->fs_root);
  EXPECT_EQ(slash->parent, "");
  EXPECT_EQ(slash->path, "/");

  test::TempDir dir;
  test::write_file(dir / "tool", "#!/bin/sh\n");
  ::chmod((dir / "tool").c_str(), 0755);
  test::write_file(dir / "notes", "x");
  ::chmod((dir / "notes").c_str(), 0644);
  fs::create_symlink(dir / "tool", dir / "link-tool");
  fs::create_directory(dir / "zfolder");
  auto files = browse_system(dir.path().string(), true);
  ASSERT_TRUE(files);
  // Folders come before files, and each group is sorted by name, so "zfolder" is first.
  EXPECT_EQ(names(*files), (std::vector<std::string>{"zfolder", "link-tool", "notes", "tool"}));
  EXPECT_TRUE(files->entries[0].is_dir);
  // The link is judged by its target: "link-tool" is executable because "tool" is.
  EXPECT_TRUE(files->entries[1].executable);
  EXPECT_FALSE(files->entries[2].executable);
  EXPECT_FALSE(files->entries[2].is_dir);
  EXPECT_TRUE(files->entries[3].executable);
  EXPECT_EQ(files->parent, fs::canonical(dir.path()).parent_path().string());
  EXPECT_EQ(names(*browse_system(dir.path().string(), false)), std::vector<std::string>{"zfolder"});
  // The double slash is refused even here, where no configured roots are involved.
  EXPECT_EQ(error_text(browse_system("//x", false)), "path is outside the allowed roots");
  EXPECT_EQ(error_text(browse_system("rel", false)), "path must be absolute");
}

TEST(BrowseMakeDir, NamesAndPlaces) {
  test::TempDir dir;
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "outside");
  const auto config = BrowseConfig::from_raw({(dir / "root").string()}, std::nullopt);
  auto made = make_dir((dir / "root").string(), " new ", config);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, fs::canonical(dir / "root/new").string());
  // Depends on the call above having made the folder; a plain file of the same name is refused in
  // the same way further down.
  EXPECT_EQ(error_text(make_dir((dir / "root").string(), "new", config)), "directory already exists");
  test::write_file(dir / "root/afile", "x");
  EXPECT_EQ(error_text(make_dir((dir / "root").string(), "afile", config)), "directory already exists");
  // Device names are refused in either case and with extensions: "com3.tar.gz" is judged by
  // "com3". The list also covers a trailing dot, blanks only, a control character and 256 bytes,
  // one over the longest name allowed.
  for (const std::string& bad : std::vector<std::string>{"con.txt", "Aux", "a:b", "x.", "", "  ", ".", "..", "a/b", "nul", "com3.tar.gz",
                          std::string("a\x7f"), std::string(256, 'n'), "q?", "CONOUT$"})
    EXPECT_EQ(error_text(make_dir((dir / "root").string(), bad, config)), "invalid directory name") << bad;
  // Near misses that must pass: "COM0" is not among the refused device names, "CONX" and "console"
  // merely begin like one, and 255 bytes is just within the limit.
  for (const std::string& ok : std::vector<std::string>{"COM0", "CONX", "console", std::string(255, 'n')})
    EXPECT_EQ(error_text(make_dir((dir / "root").string(), ok, config)), "") << ok;
  EXPECT_EQ(error_text(make_dir((dir / "outside").string(), "x", config)), "path is outside the allowed roots");
  EXPECT_EQ(error_text(make_dir((dir / "root").string(), "x", BrowseConfig{})), "browsing is not enabled on this runner");
  // The refusal has to come before anything is written, not only be reported.
  EXPECT_FALSE(fs::exists(dir / "outside/x"));
}

TEST(BrowsePathTests, PrefixesRootsAndControls) {
  struct P {
    const char* path;
    bool dangerous;
  };
  // In these literals each pair of backslashes is one character. The `\\?\` form is refused when
  // "unc" follows, even in lower case, but accepted in front of a drive letter.
  const P prefixes[] = {{"", false},           {"/", false},        {"//server/share", true}, {"/server/share", false},
                        {"\\\\server", true},   {"\\\\.\\pipe", true}, {"\\\\?\\unc\\s\\x", true}, {"\\\\?\\C:\\x", false},
                        {"\\", false},          {"//", true}};
  for (const auto& p : prefixes) EXPECT_EQ(has_dangerous_prefix(p.path), p.dangerous) << p.path;

  // The stray slashes are deliberate: roots are compared part by part, so "/home/ann/" covers
  // "/home/ann" and "/srv//data" covers "/srv/data/y", while "/home/annx" stays outside.
  const std::vector<fs::path> roots = {"/home/ann/", "/srv//data"};
  struct U {
    const char* path;
    bool under;
  };
  const U under[] = {{"/home/ann", true},      {"/home/ann/x/", true}, {"/home/annx", false}, {"/srv/data/y", true},
                     {"//home/ann", false},    {"", false},            {"/home", false},      {"/home/ann/./p", true}};
  for (const auto& u : under) EXPECT_EQ(raw_under_roots(u.path, roots), u.under) << u.path;
  // An empty list of roots covers nothing, whereas the root "/" covers every absolute path tried
  // here.
  EXPECT_FALSE(raw_under_roots("/home/ann", {}));
  EXPECT_TRUE(raw_under_roots("/anything", {"/"}));

  // The tab, the DEL byte and the two-byte control U+0085 go, while the no-break space U+00A0
  // stays. The literal is split after the hex escapes because a following "c", "d" or "e" would be
  // read as another hex digit; the pieces add up to 11 bytes.
  EXPECT_EQ(strip_controls(std::string("a\tb\x7f" "c\xC2\x85" "d\xC2\xA0" "e", 11)), "abcd\xC2\xA0" "e");
}

}  // namespace
}  // namespace ombrel_runner::browse
