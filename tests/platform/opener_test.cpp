// The desktop opener, with a recording script in place of xdg-open.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/opener.hpp"

namespace ombrel_platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Opener, RunsTheProgramWithThePathAloneAndNothingOfOurs) {
  const fs::path dir = fs::temp_directory_path() / ("ombrel-opener-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path script = dir / "record.sh";
  // The script records what it was started with: each argument in brackets on its own line, so a
  // path split in two would show as two pairs, then its environment, its open descriptors and its
  // standard input. cat returns only when that input ends.
  std::ofstream(script) << "#!/bin/sh\n"
                           "printf '[%s]\\n' \"$@\" > '" << (dir / "args").string() << "'\n"
                           "env > '" << (dir / "env").string() << "'\n"
                           "ls -l /proc/$$/fd > '" << (dir / "fds").string() << "'\n"
                           "cat > '" << (dir / "stdin").string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  // The default is checked before it is replaced, and set again at the end for other tests in this
  // process.
  EXPECT_EQ(opener_program(), "/usr/bin/xdg-open");
  set_opener_program(script.string());
  ::setenv("OMBREL_RUNNER_SECRET", "s3cret", 1);
  ::setenv("OMBREL_ENROLL_KEY", "k3y", 1);
  ::setenv("OMBREL_BUS", "bu5", 1);
  ::setenv("OMBREL_OPENER_TEST_KEPT", "yes", 1);
  std::ofstream(dir / "leak-marker") << "x";
  // A plain open is inherited across exec, so the script would list this file unless start_opener
  // keeps it back.
  const int leaked = ::open((dir / "leak-marker").c_str(), O_RDONLY);  // without close-on-exec

  // Blanks, a semicolon and $( ) would be split or run if the path went through a shell.
  auto pid = start_opener("/a picture; $(rm -rf x).png");
  ASSERT_TRUE(pid) << pid.error().message;
  int status = 0;
  // The wait also makes sure the recorded files are complete before they are read.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(dir / "args"), "[/a picture; $(rm -rf x).png]\n");
  const auto env = slurp(dir / "env");
  EXPECT_EQ(env.find("s3cret"), std::string::npos);
  EXPECT_EQ(env.find("k3y"), std::string::npos);
  EXPECT_EQ(env.find("bu5"), std::string::npos);
  // The environment is filtered, not emptied: other variables still get through.
  EXPECT_NE(env.find("OMBREL_OPENER_TEST_KEPT=yes"), std::string::npos);
  EXPECT_EQ(slurp(dir / "stdin"), "");
  // Our descriptors stay ours.
  EXPECT_EQ(slurp(dir / "fds").find("leak-marker"), std::string::npos) << slurp(dir / "fds");

  // A program that does not exist is reported by start_opener itself, with no process id to wait
  // for.
  set_opener_program((dir / "missing").string());
  auto missing = start_opener("/x.png");
  EXPECT_FALSE(missing);
  ::close(leaked);
  ::unsetenv("OMBREL_RUNNER_SECRET");
  ::unsetenv("OMBREL_ENROLL_KEY");
  ::unsetenv("OMBREL_BUS");
  ::unsetenv("OMBREL_OPENER_TEST_KEPT");
  set_opener_program("/usr/bin/xdg-open");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ombrel_platform
