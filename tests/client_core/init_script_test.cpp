// The page's start script: its exact text, the marks switch, the encoder.
#include "client_core/init_script.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/temp_env.hpp"

namespace ombrel_client_core {
namespace {

using ombrel_test::ScopedEnv;
using ombrel_test::TempDir;

// The plainest call: wsBase, instance and features are left out altogether, not written as null,
// and the title waits for DOMContentLoaded.
constexpr std::string_view kArdu =
    "window.__OMBREL__={edition:\"ardu\",transport:\"ipc\"};"
    "window.addEventListener(\"DOMContentLoaded\",function(){document.title=\"Ombrel Vask\";});";

// True when no blank or line break stands outside a string literal.
bool no_blank_outside_strings(std::string_view script) {
  // One pass with one bit of state. Inside a literal a backslash skips the character after it, so
  // an escaped quote does not end the string and a blank behind it still counts as inside.
  bool in_string = false;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      return false;
    }
  }
  // A literal left open fails too; otherwise a lost quote would hide every later blank.
  return !in_string;
}

TEST(InitScript, TheDesktopCallGivesTheExactLine) {
  TempDir home;
  ScopedEnv root("OMBREL_HOME", home.path().native());
  // The variable is unset and the fresh home has no ui.toml, so the settings of the machine
  // running the test cannot add a features member.
  ScopedEnv marks("OMBREL_NO_THIRD_PARTY_MARKS", std::nullopt);
  const auto script = ombrel_init_script("ardu", "Ombrel Vask", "ipc", {}, {});
  EXPECT_EQ(script, kArdu);
  EXPECT_TRUE(no_blank_outside_strings(script));
}

TEST(InitScript, OptionalMembersInTheirOrder) {
  TempDir home;
  ScopedEnv root("OMBREL_HOME", home.path().native());
  // Blanks around the word and its case do not matter: " Yes " switches the marks off.
  ScopedEnv marks("OMBREL_NO_THIRD_PARTY_MARKS", " Yes ");
  // Presence decides, not the value: an empty base and instance 0 are both written. In the title
  // the quotes and the backslash are escaped, while é passes through as it is.
  EXPECT_EQ(ombrel_init_script("tavi", "T \"q\" \\ é", "ws", "", 0u),
            "window.__OMBREL__={edition:\"tavi\",transport:\"ws\",wsBase:\"\",instance:0,"
            "features:{noThirdPartyMarks:true}};window.addEventListener(\"DOMContentLoaded\","
            "function(){document.title=\"T \\\"q\\\" \\\\ é\";});");
  // The largest 32-bit instance number has to come out unsigned, not as -1.
  EXPECT_TRUE(ombrel_init_script("a", "t", "ipc", "ws://h:1/", 4294967295u)
                  .starts_with("window.__OMBREL__={edition:\"a\",transport:\"ipc\",wsBase:\"ws://h:1/\","
                               "instance:4294967295,features:{noThirdPartyMarks:true}};"));
}

TEST(InitScript, MarksFollowTheVariableAndUiToml) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> ui_toml;  // written into the state root
    bool state_root;                     // false: OMBREL_HOME names a file
    bool off;
  };
  // Either source is enough to switch the marks off. In the last row "0" does not overrule a
  // ui.toml that says true, and a ui.toml that does not parse counts as false.
  const Case cases[] = {
      {"1", std::nullopt, true, true},
      {" TRUE ", std::nullopt, true, true},
      {"on", std::nullopt, false, true},  // no state root: the variable alone decides
      {"no", std::nullopt, true, false},
      {std::nullopt, std::nullopt, true, false},
      {std::nullopt, "no_third_party_marks = true\n", true, true},
      {std::nullopt, "no_third_party_marks = false\n", true, false},
      {std::nullopt, "no_third_party_marks = [\n", true, false},  // does not parse
      {"0", "no_third_party_marks = true\n", true, true},
  };
  for (const auto& c : cases) {
    TempDir home;
    if (c.ui_toml) {
      std::filesystem::create_directories(home / ".ombrel");
      std::ofstream(home / ".ombrel/ui.toml") << *c.ui_toml;
    }
    std::ofstream(home / "file") << "x";
    // With OMBREL_HOME on a regular file no folder can exist below it, which gives the case
    // without a state root.
    ScopedEnv root("OMBREL_HOME", (c.state_root ? home.path() : home / "file").native());
    ScopedEnv marks("OMBREL_NO_THIRD_PARTY_MARKS", c.variable);
    const auto script = ombrel_init_script("ardu", "Ombrel Vask", "ipc", {}, {});
    // The searched text starts with a comma and ends with the closing braces and semicolon, so
    // features must be the last member and hold this one flag.
    EXPECT_EQ(script.find(",features:{noThirdPartyMarks:true}};") != std::string::npos, c.off)
        << c.variable.value_or("(unset)") << " / " << c.ui_toml.value_or("(no ui.toml)");
    EXPECT_TRUE(no_blank_outside_strings(script));
  }
}

TEST(InitScript, JsonStringLiteral) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "\"\""},
      {"a/b", "\"a/b\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"Žluťoučký 🐎", "\"Žluťoučký 🐎\""},
      {"</script>", "\"</script>\""},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(json_string_literal(text), literal);
}

}  // namespace
}  // namespace ombrel_client_core
