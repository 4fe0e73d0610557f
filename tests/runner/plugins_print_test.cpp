// The plugin folder fingerprint: checked against tools/fingerprint.py (Python
// hashlib over the same byte stream) and hand-made digest inputs; the baked
// values against the shipped folders.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "runner/plugins/known.hpp"
#include "runner/plugins/plugins.hpp"
#include "runner/plugins/print.hpp"
#include "command_output.hpp"
#include "support.hpp"

namespace ombrel_runner::plugins {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::command_output;
using test::write_file;

// The folder is put in single quotes for the shell, so its path may contain spaces but no single
// quote.
std::string python_print(const fs::path& dir) {
  return command_output("python3 " + (fs::path(OMBREL_SOURCE_DIR) / "tools/fingerprint.py").string() + " '" +
                        dir.string() + "'");
}

TEST(PluginPrint, MatchesTheOutsideReferenceAndSortsByBytes) {
  TempDir tmp;
  const fs::path d = tmp / "p";
  fs::create_directories(d / "a" / "deep");
  fs::create_directories(d / "empty" / "still");
  write_file(d / "b", "bee");
  // The length 9 is given because the text holds a zero byte: four, one and four bytes. Without it
  // the string would end after "zero".
  write_file(d / "a" / "c", std::string("zero\0byte", 9));
  write_file(d / "a" / "deep" / "Ünïcode.md", std::string(70000, 'x'));
  write_file(d / "A", "");
  auto list = print::files(d);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& f : *list) names.push_back(f.name);
  // Whole relative paths are compared by their bytes: "A" is 0x41 and comes before "a" at 0x61,
  // and "a/c" comes before "a/deep". The empty folders do not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a/c", "a/deep/Ünïcode.md", "b"}));
  auto print = print::fingerprint(d);
  ASSERT_TRUE(print);
  EXPECT_EQ(*print, python_print(d));
  // Times, modes and empty folders do not count; a changed byte or a move does.
  ::chmod((d / "b").c_str(), 0600);
  fs::create_directories(d / "more-empty");
  EXPECT_EQ(print::fingerprint(d).value(), *print);
  // The new text is as long as the old one, so only the content can make the difference.
  write_file(d / "b", "bef");
  EXPECT_NE(print::fingerprint(d).value(), *print);
  // The old text is put back first, so that the move alone accounts for the changed fingerprint.
  write_file(d / "b", "bee");
  fs::rename(d / "b", d / "a" / "b");
  EXPECT_NE(print::fingerprint(d).value(), *print);
}

// Pins down the hashed bytes themselves. An empty folder gives the digest of no bytes; an empty
// file named "a" gives its name and nine zero bytes, ten in all. The length 10 is needed because
// the literal would otherwise end at the first zero.
TEST(PluginPrint, DigestInputs) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  EXPECT_EQ(print::fingerprint(tmp / "empty").value(), ombrel_config_common::sha256_hex(std::string_view()));
  fs::create_directories(tmp / "one");
  write_file(tmp / "one" / "a", "");
  EXPECT_EQ(print::fingerprint(tmp / "one").value(),
            ombrel_config_common::sha256_hex(std::string_view("a\0\0\0\0\0\0\0\0\0", 10)));
}

// The odd entry lies one level down, so the walk has to go into folders to find it. A link is
// refused even though it points to a plain file in the same tree.
TEST(PluginPrint, AnythingButFilesAndFoldersFails) {
  TempDir tmp;
  for (const std::string kind : {"link", "fifo"}) {
    const fs::path d = tmp / kind;
    fs::create_directories(d / "sub");
    write_file(d / "file", "x");
    if (kind == "link") fs::create_symlink(d / "file", d / "sub" / "odd");
    else ::mkfifo((d / "sub" / "odd").c_str(), 0600);
    auto print = print::fingerprint(d);
    ASSERT_FALSE(print) << kind;
    EXPECT_EQ(print.error().text, "not a file or a folder: " + (d / "sub" / "odd").string());
  }
  EXPECT_FALSE(print::fingerprint(tmp / "missing"));
}

// Any change to a shipped plugin folder fails here until its baked value is renewed. The value is
// worked out three ways, by the function, the Python script and the command-line tool, so that all
// of them stay in step.
TEST(PluginPrint, BakedValuesAreTheShippedFolders) {
  const fs::path shipped = fs::path(OMBREL_SOURCE_DIR) / "plugins";
  // Found through the running test program, so the tool has to be built into the same folder.
  const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "runner-plugin-fingerprint";
  for (const auto name : kTable) {
    const auto baked_print = baked(name);
    ASSERT_TRUE(baked_print) << name;
    EXPECT_EQ(print::fingerprint(shipped / std::string(name)).value(), *baked_print) << name;
    EXPECT_EQ(python_print(shipped / std::string(name)), *baked_print) << name;
    EXPECT_EQ(command_output(tool.string() + " " + (shipped / std::string(name)).string()), *baked_print) << name;
  }
  // Names are matched exactly; another case or a trailing space finds nothing.
  EXPECT_FALSE(baked("Linker"));
  EXPECT_FALSE(baked("linker "));
}

}  // namespace
}  // namespace ombrel_runner::plugins
