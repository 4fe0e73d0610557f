// The stand-in for the Codex CLI that the bus's delivery tests run: each run
// recorded as it was started, and the plan followed one line per run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_output.hpp"
#include "support.hpp"

namespace ombrel_runner::test {
namespace {

namespace fs = std::filesystem;

TEST(BusFakes, FakeCodexRecordsEachRunAndFollowsItsPlan) {
  const fs::path codex = fs::read_symlink("/proc/self/exe").parent_path() / "fake_codex";
  ASSERT_TRUE(fs::exists(codex));
  EXPECT_EQ(command_output("env -u CODEX_HOME " + codex.string() + " 2>&1; echo status=$?"),
            "CODEX_HOME missing\nstatus=97");

  TempDir tmp;
  const fs::path home = tmp.path() / "codex";
  fs::create_directories(home / "fake-codex");
  write_file(home / "fake-codex/plan", "exit=3 stderr=it failed, twice\nsignal=KILL\nflood=5 exit=0\n");
  const std::string run = "cd " + tmp.path().string() + " && CODEX_HOME=" + home.string() + " " + codex.string() +
                          " queue --thread t1 '--message=a  b' </dev/null 2>&1; echo status=$?";
  // The shell may say "Killed" before the status of the killed run.
  const std::vector<std::string> want = {"it failed, twice\nstatus=3", "status=137", "xxxxxstatus=0",
                                         "xxxxxstatus=0"};
  for (const auto& w : want) {
    const std::string got = command_output(run);
    EXPECT_TRUE(got == w || got == "Killed\n" + w) << got;
  }

  std::vector<fs::path> calls;
  for (const auto& e : fs::directory_iterator(home / "fake-codex/calls")) calls.push_back(e.path());
  std::sort(calls.begin(), calls.end());
  ASSERT_EQ(calls.size(), want.size());
  const auto first = nlohmann::json::parse(read_file(calls[0]));
  EXPECT_EQ(first["argv"], nlohmann::json({codex.string(), "queue", "--thread", "t1", "--message=a  b"}));
  EXPECT_EQ(first["argv_hex"][3], "7431");
  EXPECT_EQ(first["cwd"], fs::canonical(tmp.path()).string());
  EXPECT_EQ(first["stdin_eof"], true);
  const auto& env = first["env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "CODEX_HOME=" + home.string()), env.end());
  for (const char* key : {"pid", "ppid", "pgid"}) EXPECT_TRUE(first[key].is_number()) << key;
}

}  // namespace
}  // namespace ombrel_runner::test
