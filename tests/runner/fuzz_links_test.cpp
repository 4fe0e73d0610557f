// Many hostile links at once, from outside: tools/runner_fuzz.py drives the
// harness runner-e2e-serve with seeded random frames (valid and broken
// requests, input, uploads, views, messages of every size up to the plain
// link's cap) on 12 links at once, each link also reading all the runner
// sends; it checks that every request that must be answered was, before
// the link closed, and watches the harness's resident memory.
//
// The bound is for the checked build, whose allocator keeps freed blocks in
// a quarantine until the runner hands them back: once the links have
// closed, the memory must come back to within 250 MB of the start. With the
// links' bounds it comes back to within about 140 MB; a runner that keeps
// what the links made it allocate stays near 470 MB above.
// The script bounds its own time (the links' rounds, the harness's start
// and stop) and stops the harness whatever happens.
#include <gtest/gtest.h>

#include <cstdlib>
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
      harness.string() + " --links 12 --frames 300 --seed 57 --large 0.03 --after-bound 250 --limit 60 2>&1;"
      " echo status=$?");
  EXPECT_NE(text.find("runner fuzz: ok\nstatus=0"), std::string::npos) << text;
}

}  // namespace
