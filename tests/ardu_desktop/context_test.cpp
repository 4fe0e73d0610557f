// The shell context's record: built on a thread of its own, whatever its
// making throws, and the build time it hands the update state.
#include "ardu_desktop/context.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "client_core/update/state.hpp"

namespace {

namespace desk = ombrel_ardu_desktop;

TEST(ShellContext, IsBuiltOnAThreadWithAnEightMiBStack) {
  // Stays zero if the attributes cannot be read, so the size check at the end fails and does not
  // pass by accident.
  std::size_t stack = 0;
  auto built = desk::build_on_own_thread([&stack] {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, which is the one the maker was put on, not
    // the test's own.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    desk::ShellContext context;
    context.identifier = "made";
    return context;
  });
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->identifier, "made");
  // 8 x 1,048,576 = 8,388,608 bytes. A lower bound is enough, as the system may give more.
  EXPECT_GE(stack, 8'388'608u);
}

TEST(ShellContext, AnythingThrownWhileBuildingIsAFailureNotAnAbort) {
  // An int and a text do not derive from std::exception, so only a catch-all reaches them. The
  // written return type is needed: a lambda that only throws would be deduced to return void and
  // would not fit the function type.
  const std::function<desk::ShellContext()> makers[] = {
      []() -> desk::ShellContext { throw std::runtime_error("broken"); },
      []() -> desk::ShellContext { throw 7; },
      []() -> desk::ShellContext { throw "a text"; },
  };
  for (const auto& make : makers) {
    auto built = desk::build_on_own_thread(make);
    ASSERT_FALSE(built);
    // One text for all three makers: what was thrown does not show in the error.
    EXPECT_EQ(built.error(), "the generated shell context panicked during creation");
  }
}

TEST(StartUp, AThrowThatEscapesIsAFailedBuildWithStatus101) {
  struct Case {
    std::function<int()> start;
    int status;
    std::string said;
  };
  // A returned status passes through with nothing written, even 1. Only a throw gives 101, with
  // the exception's own text where it has one.
  const Case cases[] = {
      {[] { return 0; }, 0, ""},
      {[] { return 1; }, 1, ""},
      {[]() -> int { throw std::runtime_error("no display"); }, 101, "error while building Ombrel Vask: no display\n"},
      {[]() -> int { throw 7; }, 101, "error while building Ombrel Vask: an unknown failure\n"},
      {[]() -> int { throw "a text"; }, 101, "error while building Ombrel Vask: an unknown failure\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const int status = desk::run_start_up(c.start);
    // Ends the capture, which has to happen in each round because gtest allows only one capture of
    // stderr at a time.
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.said;
    EXPECT_EQ(said, c.said);
  }
}

TEST(ShellContext, TheBuildTimeReachesTheUpdateState) {
  auto context = desk::build_context();
  // Some time after this code was first written, and not in the future.
  EXPECT_GT(context.build_time, 1'700'000'000u);
  // The minute of slack allows for a build clock slightly ahead of this one.
  EXPECT_LE(context.build_time, static_cast<std::uint64_t>(std::time(nullptr)) + 60);
  // A fixed time makes the age exact: the clock set below reads 1,000,000 + 213 x 86,400 =
  // 19,403,200.
  context.build_time = 1'000'000;
  auto config = desk::update_config(context, "v1");
  EXPECT_EQ(config.build_time, 1'000'000u);
  // Measured from it, this build is long past the age notice's firm line.
  config.now = [] { return std::uint64_t{1'000'000} + 213 * 86'400; };
  // Built only after both build_time and now are set, since it takes the config as it stands here.
  ombrel_client_core::update::Updates updates(true, false, config, {});
  EXPECT_EQ(ombrel_client_core::update::update_state(updates)["ageNotice"], "firm");
}

}  // namespace
