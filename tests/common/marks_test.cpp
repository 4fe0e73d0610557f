/*
 * Checks when third-party marks are hidden. The first test gives the variable and the file as
 * texts and looks at the decision alone; the second sets the real environment variable and writes
 * ui.toml into a folder. Log lines are captured along with the answers, because a file that does
 * not parse gives the same answer as no file and differs only by its warning.
 */
#include "common/marks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/log_capture.hpp"

namespace fs = std::filesystem;
namespace marks = ombrel_config_common::marks;
using ombrel_test::LogCapture;
using ombrel_test::ScopedEnv;
using ombrel_test::TempDir;

namespace {
const std::string kWarning =
    " WARN ombrel_config_common::marks: ui.toml does not parse, third-party marks stay on: ";
}

TEST(Marks, DecisionTable) {
  struct Case {
    std::optional<std::string_view> variable;
    std::optional<std::string_view> file;
    bool hidden;
    bool warns;
  };
  // The variable is trimmed and read without regard to case, so " Yes\t" hides the marks. Either
  // source is enough to hide them: a false in the file does not undo a yes in the variable. A
  // value of the wrong type counts as a file that does not parse, while unknown keys are ignored.
  const Case cases[] = {
      {" Yes\t", std::nullopt, true, false},
      {"1", std::nullopt, true, false},
      {"on", std::nullopt, true, false},
      {"TRUE", std::nullopt, true, false},
      {"0", std::nullopt, false, false},
      {"off", std::nullopt, false, false},
      {"2", std::nullopt, false, false},
      {"", std::nullopt, false, false},
      {std::nullopt, std::nullopt, false, false},
      {std::nullopt, "no_third_party_marks = true\n", true, false},
      {std::nullopt, "no_third_party_marks = false\n", false, false},
      {"yes", "no_third_party_marks = false\n", true, false},
      {std::nullopt, "theme = \"dark\"\n[window]\nwidth = 3\n", false, false},
      {std::nullopt, "", false, false},
      {std::nullopt, "no_third_party_marks = \"yes\"\n", false, true},
      {"yes", "no_third_party_marks = \"yes\"\n", true, true},  // warned even then
      {std::nullopt, "no_third_party_marks = \n", false, true},
  };
  for (const auto& c : cases) {
    const std::string label =
        std::string(c.variable.value_or("<unset>")) + " / " + std::string(c.file.value_or("<none>"));
    // A new capture for each case keeps one case's warning out of the next one's count.
    LogCapture log;
    EXPECT_EQ(marks::no_third_party_marks_from(c.variable, c.file), c.hidden) << label;
    const auto lines = log.lines();
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u) << label;
      EXPECT_TRUE(lines[0].starts_with(kWarning)) << lines[0];
      EXPECT_GT(lines[0].size(), kWarning.size()) << "the reader's error text follows";
    } else {
      EXPECT_TRUE(lines.empty()) << label;
    }
  }
}

TEST(Marks, ReadsTheVariableAndTheFileInTheFolder) {
  TempDir t;
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> file;  // none: no ui.toml
    bool folder_given;
    bool hidden;
  };
  // In the last case the setting itself reads well and the stray byte sits in a comment, yet the
  // whole file is passed over.
  const Case cases[] = {
      {std::nullopt, "no_third_party_marks = true", true, true},
      {std::nullopt, "no_third_party_marks = true", false, false},  // without a folder only the variable counts
      {"on", std::nullopt, false, true},
      {std::nullopt, std::nullopt, true, false},
      {std::nullopt, "no_third_party_marks = true # \xff", true, false},  // not UTF-8: absent
  };
  for (const auto& c : cases) {
    // The file of the previous case is removed first, so a case without one really finds none.
    fs::remove_all(t / "ui.toml");
    if (c.file) std::ofstream(t / "ui.toml", std::ios::binary) << *c.file;
    ScopedEnv env("OMBREL_NO_THIRD_PARTY_MARKS", c.variable);
    const auto folder = c.folder_given ? std::optional<fs::path>(t.path()) : std::nullopt;
    EXPECT_EQ(marks::no_third_party_marks_at(folder), c.hidden)
        << c.variable.value_or("<unset>") << " / " << c.file.value_or("<none>");
  }
  // An unreadable ui.toml (a folder in its place) is absent, without a warning.
  fs::remove_all(t / "ui.toml");
  // With a folder there, the name exists but cannot be read as a file.
  fs::create_directory(t / "ui.toml");
  ScopedEnv env("OMBREL_NO_THIRD_PARTY_MARKS", std::nullopt);
  LogCapture log;
  EXPECT_FALSE(marks::no_third_party_marks_at(t.path()));
  EXPECT_TRUE(log.lines().empty());
}
