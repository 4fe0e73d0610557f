// The launch-time readers of a session's context-window settings.
#include <cstdlib>

#include <gtest/gtest.h>

#include "runner/session/context.hpp"

namespace ombrel_runner::context {
namespace {

// The number at the front is used and what follows is dropped, so 300000abc gives 300,000. The
// result is held between 100,000 and 1,000,000, but digits that do not fit in 64 bits give nothing
// instead of the upper limit.
TEST(Context, CompactEnv) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> tokens;
  };
  for (auto c : {Case{"", std::nullopt}, Case{"abc", std::nullopt}, Case{"99999", 100000}, Case{"1000001", 1000000},
                 Case{" 300000 ", 300000}, Case{"300000abc", 300000}, Case{"99999999999999999999999", std::nullopt}})
    EXPECT_EQ(compact_env(c.value), c.tokens) << c.value;
}

TEST(Context, CompactFlag) {
  using K = CompactFlag::Kind;
  struct Case {
    const char* value;
    CompactFlag flag;
  };
  // A bare number up to 1000 counts thousands and a larger one counts tokens: 1000 becomes
  // 1,000,000, but 1000.5 is taken as tokens and raised to 100,000. Zero, a negative number or a
  // unit with no number leaves the flag unset instead of being raised to the lower limit.
  for (auto c : {Case{"AUTO", {K::Auto, 0}}, Case{" auto ", {K::Auto, 0}}, Case{"100", {K::Value, 100000}},
                 Case{"250", {K::Value, 250000}}, Case{"1000", {K::Value, 1000000}}, Case{"1000.5", {K::Value, 100000}},
                 Case{"1500", {K::Value, 100000}}, Case{"99.9", {K::Value, 100000}}, Case{"200k", {K::Value, 200000}},
                 Case{"0.5m", {K::Value, 500000}}, Case{"2m", {K::Value, 1000000}}, Case{"200K", {K::Value, 200000}},
                 Case{"k", {}}, Case{"0", {}}, Case{"-5", {}}, Case{"bogus", {}}, Case{"0x10", {}}, Case{"inf", {}}})
    EXPECT_EQ(compact_flag(c.value), c.flag) << c.value;
}

// launch_context also consults the runner's own environment, which another test here sets, so both
// variables are cleared first.
TEST(Context, LaunchContextScans) {
  ::unsetenv("CLAUDE_CODE_AUTO_COMPACT_WINDOW");
  ::unsetenv("ANTHROPIC_MODEL");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> model;
    CompactFlag compact;
  };
  using K = CompactFlag::Kind;
  // The first usable --autocompact value wins: bogus is passed over in favour of 200k, while auto
  // stands and the later 300k is not used.
  const Case cases[] = {
      {{"--model", "m1"}, "m1", {}},
      {{"--model="}, std::nullopt, {}},
      {{"--model=", "--model", "m2"}, std::nullopt, {}},  // an empty value ends the scan
      {{"x", "--model"}, std::nullopt, {}},               // trailing flag passed over
      {{"--autocompact=bogus", "--autocompact=200k"}, std::nullopt, {K::Value, 200000}},
      {{"--autocompact", "auto", "--autocompact=300k"}, std::nullopt, {K::Auto, 0}},
  };
  for (const auto& c : cases) {
    auto launch = launch_context(c.args, {});
    EXPECT_EQ(launch.model_flag, c.model);
    EXPECT_EQ(launch.compact_flag, c.compact);
  }
}

TEST(Context, SessionEnvironmentComesFirst) {
  ::setenv("ANTHROPIC_MODEL", "from-runner", 1);
  ::setenv("CLAUDE_CONFIG_DIR", "/runner/claude", 1);
  EXPECT_EQ(session_env({}, "ANTHROPIC_MODEL"), std::optional<std::string>("from-runner"));
  // An empty entry of the session still hides the runner's value, so the result is none and not
  // from-runner.
  EXPECT_EQ(session_env({{"ANTHROPIC_MODEL", ""}}, "ANTHROPIC_MODEL"), std::nullopt);
  EXPECT_EQ(session_env({{"ANTHROPIC_MODEL", "own"}}, "ANTHROPIC_MODEL"), std::optional<std::string>("own"));
  ::setenv("ANTHROPIC_MODEL", "", 1);
  EXPECT_EQ(session_env({}, "ANTHROPIC_MODEL"), std::nullopt);
  ::setenv("ANTHROPIC_MODEL", "\xff", 1);
  // The byte 0xff never occurs in UTF-8, and such a value counts as unset.
  EXPECT_EQ(session_env({}, "ANTHROPIC_MODEL"), std::nullopt);
  // The configuration folder is read from the session type's entries only.
  EXPECT_EQ(launch_context({}, {}).claude_config_dir, std::nullopt);
  EXPECT_EQ(launch_context({}, {{"CLAUDE_CONFIG_DIR", "/own"}}).claude_config_dir, std::optional<std::string>("/own"));
  ::setenv("CLAUDE_CODE_AUTO_COMPACT_WINDOW", "250000", 1);
  // Unlike the configuration folder, the compact window does fall back to the runner's
  // environment.
  EXPECT_EQ(launch_context({}, {}).compact_env, std::optional<std::uint64_t>(250000));
}

}  // namespace
}  // namespace ombrel_runner::context
