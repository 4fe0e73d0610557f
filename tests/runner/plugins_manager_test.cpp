// The plugin table and the manager's places: which plugins are on, where the
// installed folders and the connector program are found.
#include <gtest/gtest.h>

#include "runner/plugins/plugins.hpp"
#include "support.hpp"

namespace ombrel_runner::plugins {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The result follows the table and not the order of the switches. The updater is the one plugin
// that is off until its switch says true, and a switch for a name outside the table adds nothing.
TEST(PluginManager, OnFollowsTheSwitchesInTableOrder) {
  struct Case {
    Switches switches;
    std::vector<std::string> on;
  };
  const std::vector<Case> cases = {
      {{}, {"media-support", "attachment-marks", "linker", "connector"}},
      {{{"updater", true}}, {"media-support", "attachment-marks", "linker", "updater", "connector"}},
      {{{"linker", false}, {"other", true}}, {"media-support", "attachment-marks", "connector"}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    auto cell = std::make_shared<SwitchCell>(c.switches);
    auto p = Plugins::create(std::nullopt, tmp / "plugins", tmp.path(), cell, {});
    EXPECT_EQ(p->on(), c.on);
  }
  // Even an explicit true does not turn on a name that the table lacks.
  EXPECT_FALSE(switched_on("other", {{"other", true}}));
  EXPECT_EQ(kRecords[3].draws, std::optional<std::string_view>("restart_planned"));
  EXPECT_EQ(kRecords[4].claude_name(), std::optional<std::string_view>("ov-connector"));
}

// The places are created from the least to the most preferred, so each new folder takes over from
// the one before: share, then Resources, then the folder next to the executable.
TEST(PluginManager, PlacesBesideTheExecutable) {
  TempDir tmp;
  const fs::path bin = tmp / "app" / "bin";
  fs::create_directories(bin);
  const fs::path exe = bin / "runner";
  write_file(exe, "");
  EXPECT_EQ(beside_exe(exe), std::nullopt);
  fs::create_directories(tmp / "app" / "share" / "ombrel-runner" / "plugins");
  // Paths are compared part by part, so the ".." has to be spelled out here; the result is not
  // normalised.
  EXPECT_EQ(beside_exe(exe), bin / ".." / "share" / "ombrel-runner" / "plugins");
  fs::create_directories(tmp / "app" / "Resources" / "plugins");
  EXPECT_EQ(beside_exe(exe), bin / ".." / "Resources" / "plugins");
  write_file(bin / "plugins", "");  // a file is passed over
  EXPECT_EQ(beside_exe(exe), bin / ".." / "Resources" / "plugins");
  fs::remove(bin / "plugins");
  fs::create_directories(bin / "plugins");
  EXPECT_EQ(beside_exe(exe), bin / "plugins");
  // A bare program name has no folder to look beside, so the answer is none.
  EXPECT_EQ(beside_exe("runner"), std::nullopt);

  // The connector has to be a file; a folder of that name does not count.
  fs::create_directories(bin / "ov-connector");
  EXPECT_EQ(connector_beside(exe), std::nullopt);
  fs::remove(bin / "ov-connector");
  write_file(bin / "ov-connector", "");
  EXPECT_EQ(connector_beside(exe), bin / "ov-connector");
}

TEST(PluginManager, ArgumentsAndNotes) {
  // Each path is one argument of its own, so a space in it needs no quoting.
  EXPECT_EQ(args_of(std::vector<fs::path>{"/a b", "/c"}),
            (std::vector<std::string>{"--plugin-dir", "/a b", "--plugin-dir", "/c"}));
  // Reading the pairs back skips other arguments and a last flag that has no value after it.
  EXPECT_EQ(plugin_dirs_of({"x", "--plugin-dir", "/a", "--plugin-dir"}), std::vector<fs::path>{"/a"});
  Plugins p("/state/plugins", nullptr);
  const auto id = ombrel_config_common::Uuid::v7();
  // The notes lie in a folder beside the plugins root, not in it: /state/plugins leads to
  // /state/updater.
  EXPECT_EQ(p.note_of(id), fs::path("/state/updater") / (id.to_string() + ".json"));
}

}  // namespace
}  // namespace ombrel_runner::plugins
