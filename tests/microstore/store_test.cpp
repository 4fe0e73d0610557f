/*
 * Checks a small key-value store on disk, in which a namespace is a folder under store/ and a key
 * is a file with its value and a newline. The tests open a Store in a temporary folder and go both
 * through set and get and straight to the files, so the form on disk is pinned apart from the code
 * that reads it. Tables cover files made by hand and names that are refused. The later tests cover
 * a folder or key file that cannot be made, and several threads writing one key.
 */
#include "microstore/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/temp_env.hpp"

namespace fs = std::filesystem;
using ombrel_microstore::Store;
using ombrel_test::slurp;
using ombrel_test::TempDir;

namespace {

// The quoted name comes in with its quotes and escapes already in place, so the tables state the
// escaping themselves.
std::string name_error(std::string_view what, std::string_view quoted) {
  return "invalid microstore " + std::string(what) + " " + std::string(quoted) +
         ": use [A-Za-z0-9._-], 1-64 chars, not starting with '.'";
}

}  // namespace

TEST(Store, SetWritesTheValueAndANewline) {
  TempDir t;
  auto store = Store::open(t.path(), "app");
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(store->folder(), t.path() / "store/app");
  ASSERT_TRUE(store->set("edition", "ardu"));
  EXPECT_EQ(slurp(t / "store/app/edition"), "ardu\n");
  EXPECT_EQ(store->get("edition"), "ardu");
  ASSERT_TRUE(store->set("edition", "other"));
  EXPECT_EQ(store->get("edition"), "other");
  // Plain files: the process's file-creation mask decides, not 0600.
  struct stat st {};
  ::stat((t / "store/app/edition").c_str(), &st);
  // The mask can only be read by setting it, so it is put to 0 and restored at once. With a mask
  // of 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(t / "store/app")) names.insert(e.path().filename());
  // After two writes only the key file is there, so the second one left nothing beside it.
  EXPECT_EQ(names, std::set<std::string>{"edition"});
}

TEST(Store, ReadingTable) {
  TempDir t;
  auto store = Store::open(t.path(), "sound");
  ASSERT_TRUE(store);
  struct Case {
    const char* key;
    std::optional<std::string> file;  // none: no file
    bool folder;
    std::optional<std::string> expected;
  };
  // Exactly one final newline is taken off and nothing else: "v\n\n" gives "v\n", and "v\r\n"
  // keeps its "\r". An empty file is an empty value, which differs from no value.
  const Case cases[] = {
      {"by-hand", "no final newline", false, "no final newline"},
      {"one-newline", "v\n", false, "v"},
      {"two-newlines", "v\n\n", false, "v\n"},
      {"crlf", "v\r\n", false, "v\r"},
      {"empty", "", false, ""},
      {"never-written", std::nullopt, false, std::nullopt},
      {"not-utf8", "bad\xff\n", false, std::nullopt},
      {"a-folder", std::nullopt, true, std::nullopt},
      {".hidden", "x\n", false, std::nullopt},  // a bad key reads as none
  };
  for (const auto& c : cases) {
    if (c.file) std::ofstream(store->folder() / c.key, std::ios::binary) << *c.file;
    if (c.folder) fs::create_directory(store->folder() / c.key);
    EXPECT_EQ(store->get(c.key), c.expected) << c.key;
  }
  // A value that ends in a newline comes back with it.
  ASSERT_TRUE(store->set("ends", "line\n"));
  // set adds its own newline, so the file ends in two and get takes off one.
  EXPECT_EQ(store->get("ends"), "line\n");
}

TEST(Store, NamesTable) {
  TempDir t;
  auto store = Store::open(t.path(), "webstore");
  ASSERT_TRUE(store);
  struct Case {
    std::string name;
    const char* quoted;  // null: accepted
  };
  const Case cases[] = {
      {std::string(64, 'k'), nullptr},
      {"a.b_c-D9", nullptr},
      {std::string(65, 'k'), nullptr},
      {"", "\"\""},
      {".hidden", "\".hidden\""},
      {"..", "\"..\""},
      {"a/b", "\"a/b\""},
      {"a b", "\"a b\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"q\"\\\n\x01", "\"q\\\"\\\\\\n\\u{1}\""},
  };
  for (const auto& c : cases) {
    // The 65-character row has a null in the table as well, because its quoted form is built from
    // the name below. Its length is what marks it as refused.
    const bool long_name = c.name.size() == 65;
    const auto set = store->set(c.name, "v");
    if (c.quoted == nullptr && !long_name) {
      EXPECT_TRUE(set) << c.name;
      EXPECT_EQ(store->get(c.name), "v");
      continue;
    }
    ASSERT_FALSE(set) << c.name;
    const std::string quoted = long_name ? "\"" + c.name + "\"" : c.quoted;
    EXPECT_EQ(set.error().message, name_error("key", quoted));
    EXPECT_EQ(set.error().cause, std::errc::invalid_argument);
    EXPECT_EQ(store->get(c.name), std::nullopt);

    // Namespaces follow the same rule as keys, and only one word of the message differs.
    const auto open = Store::open(t.path(), c.name);
    ASSERT_FALSE(open) << c.name;
    EXPECT_EQ(open.error().message, name_error("namespace", quoted));
  }
  EXPECT_FALSE(fs::exists(t.path() / "a"));
  std::set<std::string> namespaces;
  for (const auto& e : fs::directory_iterator(t / "store")) namespaces.insert(e.path().filename());
  // The refused calls to open made no folder under store/.
  EXPECT_EQ(namespaces, std::set<std::string>{"webstore"});
}

TEST(Store, OpenFailsWhenTheFolderCannotBeMade) {
  TempDir t;
  // A plain file stands where the store folder has to go.
  std::ofstream(t / "store") << "a file";
  const auto open = Store::open(t.path(), "attention");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().cause, std::errc::not_a_directory);
}

TEST(Store, AKeyFileThatCannotBeReplacedKeepsItsPlaceAndNoTemporaryStays) {
  TempDir t;
  auto store = Store::open(t.path(), "diag");
  ASSERT_TRUE(store);
  // A folder holds the place of the key file, so the new value cannot move in.
  fs::create_directories(store->folder() / "switch/inside");
  const auto set = store->set("switch", "on");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().cause, std::errc::is_a_directory);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(store->folder())) names.insert(e.path().filename());
  // Whatever set wrote on its way to the failure has to be gone again.
  EXPECT_EQ(names, std::set<std::string>{"switch"});
}

TEST(Store, WritersOfOneKeyInOneProcessTakeTurns) {
  TempDir t;
  auto store = Store::open(t.path(), "attention");
  ASSERT_TRUE(store);
  // Values of different letters and lengths make a mixed file visible: 3000 b written over the
  // longer value without cutting it would leave 2000 a behind.
  const std::string a(5000, 'a'), b(3000, 'b');
  std::vector<std::thread> writers;
  for (const std::string* v : {&a, &b, &a, &b}) {
    writers.emplace_back([&, v] {
      // A failed ASSERT in here returns from the lambda, so it ends this writer alone.
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(store->set("mode", *v));
    });
  }
  for (int i = 0; i < 200; ++i) {
    const auto seen = store->get("mode");
    // No value is allowed, since the reader may come before the first set.
    if (seen) {
      ASSERT_TRUE(*seen == a || *seen == b);
    }
  }
  for (auto& w : writers) w.join();
  const auto last = store->get("mode");
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == a || *last == b);
}
