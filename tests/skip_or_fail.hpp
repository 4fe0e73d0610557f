// Tests that check our code against an outside reference (another program,
// a Python module, Debian's Unicode data, xterm.js) need that reference. On a
// developer's machine a missing one skips the test, saying why; in CI
// (CI=true), where scripts/setup installs every reference, it fails the test,
// so that no comparison ever passes there by being skipped.
//
// Only references belong here. What a machine may lack by its nature (root,
// a mount namespace) and the real agents, which scripts/setup does not
// install, still skip with GTEST_SKIP.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace ombrel_test {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

}  // namespace ombrel_test

// Skips (locally) or fails (in CI) the current test unless `cond` holds;
// `why` is streamed into the message. Use in a test body, like GTEST_SKIP.
#define OMBREL_REQUIRE_REFERENCE(cond, why)                              \
  do {                                                                   \
    if (!(cond)) {                                                       \
      if (::ombrel_test::in_ci()) {                                      \
        GTEST_FAIL() << "an outside reference is missing in CI: " << why; \
      } else {                                                           \
        GTEST_SKIP() << why;                                             \
      }                                                                  \
    }                                                                    \
  } while (0)
