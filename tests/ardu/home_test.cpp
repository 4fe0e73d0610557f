/*
 * Checks, from a table of cases, how `ardu_home_at` chooses a folder from an explicit one and a
 * home, either of which may be absent.
 */
#include "ardu/home.hpp"

#include <gtest/gtest.h>

namespace {

using ombrel_ardu_core::ardu_home_at;

TEST(ArduHome, TheExplicitFolderWinsUnlessEmpty) {
  struct Case {
    std::optional<std::string> explicit_folder;
    std::optional<std::filesystem::path> home;
    std::filesystem::path want;
  };
  // An empty explicit folder counts as unset; without a home either, the result is a relative
  // path.
  const Case cases[] = {
      {"/data/vask", "/home/ann", "/data/vask"},
      {"rel/vask", "/home/ann", "rel/vask"},  // a relative folder stays relative
      {"", "/home/ann", "/home/ann/.ombrel/ardu"},
      {std::nullopt, "/home/ann", "/home/ann/.ombrel/ardu"},
      {std::nullopt, std::nullopt, ".ombrel/ardu"},
      {"", std::nullopt, ".ombrel/ardu"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ardu_home_at(c.explicit_folder, c.home), c.want)
        << c.explicit_folder.value_or("(unset)") << " / " << c.home.value_or("(no home)");
  }
}

}  // namespace
