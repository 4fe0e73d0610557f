// The exposure settings: the saved file's exact text (and tomllib's reading
// of it), the save error, the starting pair from an outlet address, and
// the runtime's version and apply lock.
#include "hub/hub_settings.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <toml.hpp>

#include "common/temp_env.hpp"
#include "hub/stores_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace ombrel_hub_engine::hub_settings;

// The settings are two booleans that go through `save` to a file under the home directory and live
// in a `SettingsRuntime` while the hub runs. The file tests point OMBREL_HOME at a temporary
// directory first, then compare bytes, mode and directory contents. The runtime test holds the
// apply lock across a change, because setting the values and raising the version are two separate
// calls.
TEST(HubSettings, SaveWritesTwoExactLinesThatTomlReadersRead) {
  ombrel_test::TempDir dir;
  ombrel_test::ScopedEnv home("OMBREL_HOME", dir.path().string());
  const fs::path file = dir.path() / ".ombrel/hub-settings.toml";
  struct Case {
    HubSettings settings;
    std::string text;
    std::string python;
  };
  const Case cases[] = {
      {{true, false}, "allow_remote_runners = true\nadvertise = false\n",
       R"({"advertise":false,"allow_remote_runners":true})"},
      {{false, true}, "allow_remote_runners = false\nadvertise = true\n",
       R"({"advertise":true,"allow_remote_runners":false})"},
      {{false, false}, "allow_remote_runners = false\nadvertise = false\n",
       R"({"advertise":false,"allow_remote_runners":false})"},
      {{true, true}, "allow_remote_runners = true\nadvertise = true\n",
       R"({"advertise":true,"allow_remote_runners":true})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save(c.settings));
    // The text is compared byte for byte, then parsed by a C++ TOML reader and, where Python is
    // ready, by a second reader, so the format does not rest on one parser.
    EXPECT_EQ(ombrel_test::slurp(file), c.text);
    EXPECT_EQ(settings_text(c.settings), c.text);
    EXPECT_EQ(hub_test::mode_of(file), 0600);
    // The settings file must be the only name in its directory, so a save leaves no temporary file
    // behind. Each later pass also saves over an existing file.
    EXPECT_EQ(hub_test::names_in(file.parent_path()), (std::vector<std::string>{"hub-settings.toml"}));

    std::istringstream in(c.text);
    const auto doc = toml::parse(in, "hub-settings.toml");
    EXPECT_EQ(toml::find<bool>(doc, "allow_remote_runners"), c.settings.allow_remote_runners);
    EXPECT_EQ(toml::find<bool>(doc, "advertise"), c.settings.advertise);

    if (hub_test::python_ready()) {
      const auto read = hub_test::python_ref({"toml", file.string()});
      ASSERT_TRUE(read.ok) << read.out;
      EXPECT_EQ(read.out, c.python);
    }
  }
  // Placed after the loop so that the checks without Python have run for all four pairs by then.
  REQUIRE_PYTHON_REFERENCE();
}

TEST(HubSettings, ASaveThatCannotWriteSaysWhere) {
  ombrel_test::TempDir dir;
  ombrel_test::ScopedEnv home("OMBREL_HOME", dir.path().string());
  const fs::path file = dir.path() / ".ombrel/hub-settings.toml";
  // A directory with content stands where the file should go. This makes the write fail even for
  // root, whom file permissions would not stop.
  fs::create_directories(file / "in-the-way");
  auto saved = save({true, true});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "write " + file.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(hub_test::names_in(file.parent_path()), (std::vector<std::string>{"hub-settings.toml"}));
}

TEST(HubSettings, OutletAddressesThatOpenTheHub) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  struct Case {
    std::optional<tcp::endpoint> outlet;
    bool remote;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {tcp::endpoint(make_address("0.0.0.0"), 9000), true},
      {tcp::endpoint(make_address("192.0.2.1"), 9000), true},
      {tcp::endpoint(make_address("127.0.0.1"), 9000), false},
      {tcp::endpoint(make_address("127.8.9.10"), 1), false},
      {tcp::endpoint(make_address("::1"), 9000), false},
      {tcp::endpoint(make_address("::"), 9000), true},
      {tcp::endpoint(make_address("2001:db8::1"), 9000), true},
      {tcp::endpoint(make_address("::ffff:127.0.0.1"), 9000), true},  // only ::1 counts as IPv6 loopback
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allows_remote(c.outlet), c.remote) << (c.outlet ? c.outlet->address().to_string() : "none");
  }
}

TEST(HubSettings, RuntimeStartsAtVersionZeroAndChangesUnderTheApplyLock) {
  auto rt = SettingsRuntime::create(false, true);
  EXPECT_EQ(rt->version(), 0u);
  EXPECT_EQ(rt->current(), (HubSettings{false, true}));
  EXPECT_FALSE(rt->corrupt());

  auto held = rt->apply_lock().try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(rt->apply_lock().try_lock());  // one change at a time
  // `set` does not take the apply lock itself; the caller holds it. It does not move the version
  // either, so the next line raises it from 0 to 1.
  rt->set(true, false);
  rt->set_version(rt->version() + 1);
  EXPECT_EQ(rt->current(), (HubSettings{true, false}));  // read without waiting for the change
  held.unlock();
  EXPECT_EQ(rt->version(), 1u);
  EXPECT_TRUE(rt->apply_lock().try_lock());
  // The third argument marks the runtime as corrupt; left out above, it is false.
  EXPECT_TRUE(SettingsRuntime::create(false, false, true)->corrupt());
}

}  // namespace
