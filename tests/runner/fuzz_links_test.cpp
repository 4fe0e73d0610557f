// Many hostile links at once, from outside: tools/runner_fuzz.py drives the
// harness runner-e2e-serve with seeded random frames (valid and broken
// requests, input, uploads, views, messages of every size up to the plain
// link's cap) on 20 links at once, checks that every request that must be
// answered was, and watches the harness's resident memory.
//
// The bounds are set for the checked build, whose allocator keeps freed
// blocks in a quarantine (256 MB) until the runner hands them back: the peak
// may be at most 800 MB above the start, and once the links have closed the
// memory must come back to within 150 MB of the start. A runner that read
// ahead without bound can hold gigabytes at the peak; one that keeps what the
// links made it allocate stays a quarantine's worth or more above the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "command_output.hpp"
#include "skip_or_fail.hpp"

namespace {

namespace fs = std::filesystem;
using ombrel_runner::test::command_output;

TEST(FuzzLinks, EveryLinkIsAnsweredAndTheMemoryComesBack) {
  const fs::path harness = fs::read_symlink("/proc/self/exe").parent_path() / "runner-e2e-serve";
  OMBREL_REQUIRE_REFERENCE(fs::exists(harness), "runner-e2e-serve is not built");
  OMBREL_REQUIRE_REFERENCE(std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") == 0,
                           "python3-websockets is not installed");
  const std::string text = command_output(
      "/usr/bin/python3 " + (fs::path(OMBREL_SOURCE_DIR) / "tools/runner_fuzz.py").string() + " " +
      harness.string() +
      " --links 20 --frames 40 --seed 57 --large 0.12 --peak-bound 800 --after-bound 150 --limit 90 2>&1;"
      " echo status=$?");
  EXPECT_NE(text.find("runner fuzz: ok\nstatus=0"), std::string::npos) << text;
}

}  // namespace
