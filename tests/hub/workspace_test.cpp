// Workspace documents: the file form and its modes, version checks, names,
// files that read as empty, texts that survive byte for byte, and the
// refusal of a user whose folder differs only in case (on a real
// case-insensitive file system, where the machine can mount one).
#include "hub/workspace.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <thread>

#include "common/log_capture.hpp"
#include "common/temp_env.hpp"
#include "hub/stores_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel_hub_engine::workspace;
using ombrel_test::ScopedEnv;
using ombrel_test::TempDir;

// Members are built in the order they are declared: home needs dir.path(), so dir has to stay
// above it. Code under test that looks up OMBREL_HOME then works in this folder, and state names
// the .ombrel folder below it.
struct Root {
  TempDir dir;
  ScopedEnv home{"OMBREL_HOME", dir.path().string()};
  fs::path state = dir.path() / ".ombrel";
  // Spells the path out by hand instead of asking doc_path, so the two can be compared. Names are
  // not checked here; a user starting with a slash would replace everything to its left.
  fs::path doc(std::string_view user, std::string_view name) const {
    return state / "users" / user / (std::string(name) + ".json");
  }
};

// The third argument of put is the version the caller last saw. The text is stored only when that
// equals the version on disk, and the version then rises by one: 0 stores version 1, a second 0
// stores nothing, 1 stores version 2.
TEST(Workspace, PutStoresOnceThenTheSameCallWritesNothing) {
  Root root;
  auto first = put("local", "views", 0, "{\"a\":1}");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (StoredWorkspace{1, "{\"a\":1}"}));
  const fs::path file = root.doc("local", "views");
  // The workspace is kept as a JSON string and not as a nested object, which is why its inner
  // quotes are escaped on disk.
  EXPECT_EQ(ombrel_test::slurp(file), R"({"version":1,"workspace":"{\"a\":1}"})");
  EXPECT_EQ(hub_test::mode_of(file), 0600);
  EXPECT_EQ(hub_test::mode_of(file.parent_path()), 0700);
  // Nothing else may remain beside the document, such as a temporary file from the write.
  EXPECT_EQ(hub_test::names_in(file.parent_path()), (std::vector<std::string>{"views.json"}));
  const auto stamp = hub_test::stamp_of(file);

  // A stale put still counts as a success. The caller learns that its text was not taken from the
  // version and text that come back.
  auto again = put("local", "views", 0, "{\"b\":2}");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (StoredWorkspace{1, "{\"a\":1}"}));  // stale: the stored document comes back
  // Comparing the text alone would miss a rewrite with the same bytes; the time and inode catch
  // that too.
  EXPECT_EQ(hub_test::stamp_of(file), stamp);
  EXPECT_EQ(get("local", "views"), (StoredWorkspace{1, "{\"a\":1}"}));

  auto next = put("local", "views", 1, "{\"b\":2}");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (StoredWorkspace{2, "{\"b\":2}"}));
  EXPECT_EQ(get("local", "views"), *next);
  // A document that was never written reads as the default one, so a first put passes version 0.
  EXPECT_EQ(get("local", "sshbook"), StoredWorkspace{});
}

TEST(Workspace, NamesArePathSegments) {
  Root root;
  const std::string at_limit(64, 'u');
  struct Case {
    std::string user;
    std::string doc;
    std::string error;  // empty: accepted
  };
  // The limit is pinned from both sides: 64 characters pass, 65 do not. Dots are refused in
  // document names too, so a caller passes "views" and never "views.json". The é is valid UTF-8
  // and still refused.
  const Case cases[] = {
      {std::string(65, 'u'), "views", "invalid username for a path segment"},
      {"", "views", "invalid username for a path segment"},
      {"a.b", "views", "invalid username for a path segment"},
      {"a b", "views", "invalid username for a path segment"},
      {"..", "views", "invalid username for a path segment"},
      {"a/b", "views", "invalid username for a path segment"},
      {"caf\xc3\xa9", "views", "invalid username for a path segment"},
      {"a.b", "../x", "invalid username for a path segment"},  // the user is checked first
      {"local", "../x", "invalid document name for a path segment"},
      {"local", "", "invalid document name for a path segment"},
      {"local", "views.json", "invalid document name for a path segment"},
      {at_limit, "Some-doc_2", ""},
  };
  for (const auto& c : cases) {
    // Both entry points run on every row, since each has to apply the check itself or through the
    // other. get has no way to return an error, so a bad name reads as the empty document there.
    auto path = doc_path(c.user, c.doc);
    auto stored = put(c.user, c.doc, 0, "x");
    if (c.error.empty()) {
      ASSERT_TRUE(path) << c.user;
      EXPECT_EQ(*path, root.doc(c.user, c.doc));
      ASSERT_TRUE(stored);
    } else {
      ASSERT_FALSE(path) << c.user << " " << c.doc;
      EXPECT_EQ(path.error().message, c.error);
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().message, c.error);
      EXPECT_EQ(get(c.user, c.doc), StoredWorkspace{});
    }
  }
  // Not even users/local exists: its user name is good, but its rows fail on the document name, so
  // the refusal has to come before a folder is made.
  EXPECT_EQ(hub_test::names_in(root.state / "users"), (std::vector<std::string>{at_limit}));
}

TEST(Workspace, FilesThatDoNotReadAreTheEmptyDocument) {
  struct Case {
    std::string text;
    StoredWorkspace want;
  };
  // Blanks around the object, another key order and unknown keys are accepted. A missing or
  // doubled key, a value of the wrong type, a cut-off text or a byte that is not UTF-8 empties the
  // whole document; no half of it is kept.
  const Case cases[] = {
      {R"({"version":3,"workspace":"x"})", {3, "x"}},
      {"{\"version\":3,\"workspace\":\"x\"}\n", {3, "x"}},  // a trailing newline still reads
      {" {\"workspace\":\"x\", \"other\":[1], \"version\":3} \r\n", {3, "x"}},
      {R"({"version":3,"workspace":"x"}x)", {}},  // another character after it
      {R"({"version":3})", {}},                  // no workspace
      {R"({"workspace":"x"})", {}},
      {R"({"version":3,"version":4,"workspace":"x"})", {}},
      {R"({"version":"3","workspace":"x"})", {}},
      {R"({"version":3,"workspace":null})", {}},
      {R"({"version":3,"workspace":"x")", {}},
      {"{\"version\":3,\"workspace\":\"\xff\"}", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // A new root for each row keeps the file of one row out of the next.
    Root root;
    const fs::path file = root.doc("local", "views");
    fs::create_directories(file.parent_path());
    hub_test::spit(file, c.text);
    EXPECT_EQ(get("local", "views"), c.want) << c.text;
    EXPECT_EQ(read_stored(file), c.want) << c.text;
  }
}

TEST(Workspace, AnUnreadableDocumentIsReplacedFromVersionZero) {
  Root root;
  const fs::path file = root.doc("local", "views");
  fs::create_directories(file.parent_path());
  hub_test::spit(file, R"({"version":3})");
  // The file says version 3 but has no workspace, so it counts as version 0 as a whole. Passing 3
  // is therefore stale, and the bytes on disk stay as they were.
  auto refused = put("local", "views", 3, "new");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, StoredWorkspace{});
  EXPECT_EQ(ombrel_test::slurp(file), R"({"version":3})");
  // Version 0 matches what get reports for such a file, so this put replaces it and the count
  // starts again at 1.
  auto replaced = put("local", "views", 0, "new");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, (StoredWorkspace{1, "new"}));
  EXPECT_EQ(ombrel_test::slurp(file), R"({"version":1,"workspace":"new"})");
}

TEST(Workspace, TextsSurviveByteForByte) {
  Root root;
  // Each text has to pass through JSON escaping and back: quotes, backslashes, line ends, control
  // characters, characters of two to four bytes, and a long one.
  const std::string texts[] = {
      "",
      "plain",
      "{\"quotes\":\"and \\\\ backslashes\",\n\t\"lines\":[1,2]}\r\n",
      "control \x01\x1f and del \x7f, é ✓ 𝄞",
      std::string(300'000, 'q'),
  };
  std::uint64_t version = 0;
  for (const auto& t : texts) {
    auto stored = put("local", "ownlist", version, t);
    ASSERT_TRUE(stored);
    // put was given the old version above; the increment here moves on to the one it must have
    // stored, so the five texts end at version 5.
    EXPECT_EQ(stored->version, ++version);
    const auto got = get("local", "ownlist");
    EXPECT_EQ(got.version, version);
    // Compared as a bool so that a failure prints 40 bytes and not 300,000.
    EXPECT_TRUE(got.workspace == t) << t.substr(0, 40);
  }
}

TEST(Workspace, PutsAtOnceRunOneAtATime) {
  Root root;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. A put that fails leaves its slot at the default, which then differs from the final
  // document.
  std::vector<StoredWorkspace> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto stored = put("local", "runnerorder", 0, "from " + std::to_string(i));
      if (stored) got[i] = *stored;
    });
  }
  for (auto& t : threads) t.join();
  const auto final = get("local", "runnerorder");
  EXPECT_EQ(final.version, 1u);
  for (const auto& g : got) EXPECT_EQ(g, final);  // one stored, the others saw it stale
}

TEST(Workspace, KnownDocuments) {
  // Known names are matched exactly, with case. This is narrower than the path check, which
  // accepted "Some-doc_2" above.
  for (auto name : {"views", "ownlist", "sshbook", "runnerorder"}) EXPECT_TRUE(known_doc(name)) << name;
  for (auto name : {"Views", "", "views.json", "layout"}) EXPECT_FALSE(known_doc(name)) << name;
  EXPECT_EQ(Taken{"Alice"}.debug(), "Taken { holder: \"Alice\" }");
}

// On a case-insensitive file system (vfat, loop-mounted in a private mount
// namespace of a child process): the folder users/Alice refuses alice.
TEST(Workspace, AUserWhoseFolderDiffersOnlyInCaseIsRefused) {
  TempDir dir;
  const fs::path image = dir / "fat.img";
  const fs::path mount_point = dir / "mnt";
  fs::create_directory(mount_point);
  // With -C mkfs.vfat creates the image itself; the size is in blocks of 1024 bytes, so 2 MiB.
  const std::string mkfs = "mkfs.vfat -C '" + image.string() + "' 2048 >/dev/null 2>&1";
  if (std::system(mkfs.c_str()) != 0) GTEST_SKIP() << "mkfs.vfat is not available to make a case-insensitive file system";

  // The child reports through one string: a text starting with "SKIP " becomes a skip in the
  // parent, and anything else is compared as a whole.
  const std::string got = ombrel_test::in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "SKIP no private mount namespace: " + std::string(std::strerror(errno));
    // A new namespace may still share mount events with the old one, so without this the vfat
    // mount could show up outside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "SKIP mounts cannot be made private: " + std::string(std::strerror(errno));
    const std::string cmd = "mount -t vfat -o loop '" + image.string() + "' '" + mount_point.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string why;
    char buf[256];
    // A failed popen leaves p null, which ends the loop before fread; the check below then handles
    // it.
    for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) why.append(buf, n);
    if (p == nullptr || ::pclose(p) != 0) return "SKIP the machine does not allow a vfat loop mount: " + why;

    ScopedEnv home("OMBREL_HOME", mount_point.string());
    // Only the folder is made, with no document in it, so the holder's name can only come from the
    // folder.
    fs::create_directories(mount_point / ".ombrel/users/Alice");
    std::string out;
    ombrel_test::LogCapture log("warn");
    auto refused = put("alice", "views", 0, "x");
    out += refused ? "stored" : refused.error().message + " | " + (refused.error().taken ? refused.error().taken->debug() : "no Taken");
    auto path = doc_path("alice", "views");
    out += " | " + (path ? std::string("a path") : path.error().taken->holder);
    out += " | version " + std::to_string(get("alice", "views").version);
    auto own = put("Alice", "views", 0, "y");
    out += own ? " | Alice stored" : " | " + own.error().message;
    // The expected text ends in a single warning, although put, doc_path and get were each refused
    // for alice.
    for (const auto& line : log.lines()) out += " | " + line;
    ::umount(mount_point.c_str());
    return out;
  });
  if (got.starts_with("SKIP ")) GTEST_SKIP() << got.substr(5);
  EXPECT_EQ(got,
            "the folder of this user belongs to a user whose name differs only in case | Taken { holder: \"Alice\" } | "
            "Alice | version 0 | Alice stored |  WARN ombrel_hub_engine::workspace: hub user 'alice': settings "
            "refused, its folder is users/Alice, of a user whose name differs only in case; rename or remove that "
            "folder");
}

}  // namespace
