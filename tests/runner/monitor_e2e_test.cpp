// The agent monitor from outside: tools/runner_monitor_e2e.py drives the
// harness runner-e2e-serve with stand-in agent programs on its PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "skip_or_fail.hpp"

namespace {

namespace fs = std::filesystem;

// Looks for the harness beside the running test binary, checks that it and the Python websockets
// module are there, then runs the script and requires both a zero exit status and its closing ok
// line.
TEST(E2ePython, TheMonitorFromOutside) {
  const fs::path harness = fs::read_symlink("/proc/self/exe").parent_path() / "runner-e2e-serve";
  OMBREL_REQUIRE_REFERENCE(fs::exists(harness), "runner-e2e-serve is not built");
  OMBREL_REQUIRE_REFERENCE(std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") == 0,
                           "python3-websockets is not installed");
  const std::string command = "/usr/bin/python3 " +
                              (fs::path(OMBREL_SOURCE_DIR) / "tools/runner_monitor_e2e.py").string() + " " +
                              harness.string() + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  // Reads to the end before pclose, so the script cannot block on a full pipe and its whole output
  // can be shown on failure.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  const int status = ::pclose(out);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("runner monitor e2e: ok"), std::string::npos) << text;
}

}  // namespace
