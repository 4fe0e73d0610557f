// Process-wide switches read once from the environment.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "runner/diag.hpp"

namespace ombrel_runner::diag {
namespace {

TEST(Diag, TheDumpFolderIsReadOnce) {
  const auto first = RAW_DUMP.dir();
  ::setenv("OMBREL_DUMP_DIR", "/tmp/ombrel-dump-set-later", 1);
  EXPECT_EQ(RAW_DUMP.dir(), first);
  ::unsetenv("OMBREL_DUMP_DIR");
}

TEST(Diag, ALogSwitchIsOnForAnyValueAndReadOnce) {
  ::setenv("OMBREL_DIAG_TEST_EMPTY", "", 1);
  LogSwitch empty("OMBREL_DIAG_TEST_EMPTY");
  EXPECT_TRUE(empty.active());
  ::unsetenv("OMBREL_DIAG_TEST_EMPTY");
  EXPECT_TRUE(empty.active());

  LogSwitch unset("OMBREL_DIAG_TEST_UNSET");
  EXPECT_FALSE(unset.active());
  ::setenv("OMBREL_DIAG_TEST_UNSET", "1", 1);
  EXPECT_FALSE(unset.active());  // set after the first use: no effect
  unset.set(true);               // the developer switch at run time
  EXPECT_TRUE(unset.active());
  ::unsetenv("OMBREL_DIAG_TEST_UNSET");
}

}  // namespace
}  // namespace ombrel_runner::diag
