/*
 * Takes a std::time reading between two epoch_ms_now calls to check that they count milliseconds
 * from the same epoch.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <ctime>

TEST(Time, EpochMsNowFollowsTheSystemClock) {
  const auto a = ombrel_config_common::epoch_ms_now();
  const std::uint64_t secs = static_cast<std::uint64_t>(std::time(nullptr));
  const auto b = ombrel_config_common::epoch_ms_now();
  EXPECT_GE(a, 1u);
  EXPECT_LE(a / 1000, secs);
  EXPECT_GE(b / 1000 + 1, secs);
  EXPECT_LE(a, b);
}
