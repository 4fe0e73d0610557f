/*
 * Checks the developer switches by what they leave behind. A test opens a Diag on a fresh
 * temporary folder, flips switches with `set`, and looks at the file named after the key under
 * store/diag, at the list from `states`, or at the live log level and runner flags. Environment
 * variables and runner flags belong to the whole process, so the tests set or unset the variables
 * they depend on and turn switches back off before they end.
 */
#include "ardu/diag.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "runner/diag.hpp"
#include "temp_dir.hpp"

namespace {

namespace diag = ombrel_ardu_core::diag;
namespace logging = ombrel_config_common::logging;

// Gives the whole file, newline included, so the exact bytes can be compared; a missing file gives
// the empty text, as a stream that did not open yields no characters.
std::string stored(const ombrel_test::TempDir& root, const std::string& key) {
  std::ifstream in(root / "store" / "diag" / key);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(DeveloperSwitches, ListInTableOrderFromTheStoreAndTheEnvironment) {
  ombrel_test::TempDir root;
  auto d = diag::Diag::open(root.path());
  ASSERT_TRUE(d.set("runner.osc_log", true));
  std::ofstream(root / "store" / "diag" / "runner.state_log") << "yes\n";  // only "1" is on
  ::setenv("OMBREL_ATTACH_LOG", "", 1);  // present, even empty, forces
  ::unsetenv("OMBREL_DUMP_DIR");
  // The full text is compared, so the order of rows and fields counts too. runner.osc_log is on
  // from `set`, runner.attach_log from the environment alone.
  EXPECT_EQ(diag::to_json_text(d.states()),
            R"([{"key":"hub.debug_log","group":"hub","on":false,"forced_by":null},)"
            R"({"key":"runner.attach_log","group":"runner","on":true,"forced_by":"OMBREL_ATTACH_LOG"},)"
            R"({"key":"runner.state_log","group":"runner","on":false,"forced_by":null},)"
            R"({"key":"runner.osc_log","group":"runner","on":true,"forced_by":null},)"
            R"({"key":"runner.raw_dump","group":"runner","on":false,"forced_by":null},)"
            R"({"key":"runner.debug_log","group":"runner","on":false,"forced_by":null}])");
  // Turning a forced switch off is stored, and it still shows on.
  ASSERT_TRUE(d.set("runner.attach_log", false));
  EXPECT_EQ(stored(root, "runner.attach_log"), "0\n");
  // Row 1 is runner.attach_log; the variable still in the environment outweighs the stored 0.
  EXPECT_TRUE(d.states()[1].on);
  ::unsetenv("OMBREL_ATTACH_LOG");
  ASSERT_TRUE(d.set("runner.osc_log", false));
}

TEST(DeveloperSwitches, RefusalsSayWhy) {
  ombrel_test::TempDir root;
  auto d = diag::Diag::open(root.path());
  EXPECT_EQ(d.set("Hub.debug_log", true).error(), "unknown developer switch Hub.debug_log");
  // Keys are matched by case, and a refused one must not leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(root / "store" / "diag" / "Hub.debug_log"));
  // A plain file stands where the root folder should be, so no store can exist below it. Opening
  // still works; it is the saving that fails.
  std::ofstream(root / "file") << "not a folder";
  auto without_store = diag::Diag::open(root / "file");
  EXPECT_EQ(without_store.set("hub.debug_log", true).error(), "developer switches cannot be saved here");
  for (const auto& s : without_store.states()) EXPECT_FALSE(s.on) << s.key;
}

TEST(DeveloperSwitches, SwitchesTakeEffectAtOnce) {
  ombrel_test::TempDir root;
  ::setenv("OMBREL_HOME", root.path().c_str(), 1);
  ::unsetenv("SPDLOG_LEVEL");
  // With a base level of warn and SPDLOG_LEVEL unset, debug output can only be enabled by a
  // switch.
  auto guard = logging::init("ardu", "warn");
  auto d = diag::Diag::open(root.path());

  ASSERT_TRUE(d.set("hub.debug_log", true));
  EXPECT_EQ(stored(root, "hub.debug_log"), "1\n");
  EXPECT_TRUE(logging::enabled(logging::Level::debug, "ombrel_hub_engine"));
  EXPECT_FALSE(logging::enabled(logging::Level::debug, "ombrel_runner"));
  ASSERT_TRUE(d.set("hub.debug_log", false));
  EXPECT_FALSE(logging::enabled(logging::Level::debug, "ombrel_hub_engine"));

  ASSERT_TRUE(d.set("runner.state_log", true));
  EXPECT_TRUE(ombrel_runner::diag::STATE_LOG.active());
  ASSERT_TRUE(d.set("runner.raw_dump", true));
  ::unsetenv("OMBREL_DUMP_DIR");
  EXPECT_TRUE(ombrel_runner::diag::RAW_DUMP.dir().has_value());

  // A fresh start applies what was stored.
  ombrel_runner::diag::STATE_LOG.set(false);
  ombrel_runner::diag::RAW_DUMP.set(false);
  // The two flags were cleared in memory while the files still hold 1, so they can only come back
  // on by being read from the store.
  diag::Diag::open(root.path()).apply_saved();
  EXPECT_TRUE(ombrel_runner::diag::STATE_LOG.active());
  EXPECT_TRUE(ombrel_runner::diag::RAW_DUMP.dir().has_value());
  ASSERT_TRUE(d.set("runner.state_log", false));
  ASSERT_TRUE(d.set("runner.raw_dump", false));
  EXPECT_FALSE(ombrel_runner::diag::STATE_LOG.active());
}

}  // namespace
