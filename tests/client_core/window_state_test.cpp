// Main window geometry: the file's text both ways, fitting onto monitors,
// and the shell's restore and save through a plain window host.
#include "client_core/window_state.hpp"

#include <fstream>

#include <fmt/format.h>
#include <limits>

#include <gtest/gtest.h>

#include "common/temp_env.hpp"

namespace ombrel_client_core::window_state {
namespace {

using ombrel_test::ScopedEnv;
using ombrel_test::TempDir;

// Fixes the exact text that encode writes, then which texts decode accepts or refuses.
TEST(WindowState, FileTextBothWays) {
  const WinState s{-1200, 80, 1440, 900, false};
  // Two-space indent, this key order and no final newline. The negative x is normal: it is a
  // window on a monitor left of the origin.
  EXPECT_EQ(encode(s), "{\n  \"x\": -1200,\n  \"y\": 80,\n  \"w\": 1440,\n  \"h\": 900,\n  \"maximized\": false\n}");
  EXPECT_EQ(decode(encode(s)), s);

  // Keys may come in any order, unknown ones are ignored even when they hold an "x" of their own,
  // and an array of exactly five values also works. x and y must fit a signed 32-bit integer, w
  // and h an unsigned one, so 2147483648 is one too many for x and 4294967296 for w. 1.0 and 1e2
  // are refused although their values are whole, and so is a key given twice with the same value.
  const std::pair<std::string_view, std::optional<WinState>> cases[] = {
      {R"({"x":1,"y":2,"w":3,"h":4,"maximized":true})", WinState{1, 2, 3, 4, true}},
      {R"({"maximized":false,"h":4,"w":3,"y":2,"x":1,"z":1})", WinState{1, 2, 3, 4, false}},
      {R"({"x":1,"y":2,"w":3,"h":4,"maximized":true,"z":{"x":[1,1]}})", WinState{1, 2, 3, 4, true}},
      {R"([-2147483648,2147483647,4294967295,0,true])", WinState{-2147483648, 2147483647, 4294967295u, 0, true}},
      {" {\"x\":1,\"y\":2,\"w\":3,\"h\":4,\"maximized\":true}\n", WinState{1, 2, 3, 4, true}},
      {R"({"x":1,"y":2,"w":3,"h":4})", std::nullopt},                      // no maximized
      {R"({"x":1,"y":2,"w":-1,"h":4,"maximized":true})", std::nullopt},     // negative w
      {R"({"x":1.5,"y":2,"w":3,"h":4,"maximized":true})", std::nullopt},    // fractional x
      {R"({"x":1.0,"y":2,"w":3,"h":4,"maximized":true})", std::nullopt},
      {R"({"x":1e2,"y":2,"w":3,"h":4,"maximized":true})", std::nullopt},
      {R"({"x":2147483648,"y":2,"w":3,"h":4,"maximized":true})", std::nullopt},
      {R"({"x":1,"y":2,"w":4294967296,"h":4,"maximized":true})", std::nullopt},
      {R"({"x":1,"y":2,"w":3,"h":4,"maximized":"true"})", std::nullopt},
      {R"({"x":1,"y":2,"w":3,"h":4,"maximized":true} x)", std::nullopt},    // trailing text
      {R"({"x":1,"y":2,"w":3,"h":4,"maximized":true}{})", std::nullopt},
      {R"({"x":1,"x":1,"y":2,"w":3,"h":4,"maximized":true})", std::nullopt},  // key twice
      {R"([1,2,3,4])", std::nullopt},
      {R"([1,2,3,4,true,5])", std::nullopt},
      {R"("x")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, state] : cases) EXPECT_EQ(decode(text), state) << text;
}

TEST(WindowState, SavedThroughATemporarySiblingAndLoadedBack) {
  TempDir home;
  ScopedEnv root("OMBREL_HOME", home.path().native());
  // A home without the file gives no state, not a default one.
  EXPECT_FALSE(load());
  const WinState s{-1600, 0, 1280, 800, true};
  save(s);
  EXPECT_EQ(ombrel_test::slurp(home / ".ombrel/window-state.json"), encode(s));
  EXPECT_EQ(load(), s);
  std::size_t entries = 0;
  // Counts by the start of the name, so a leftover temporary named after the file would make it 2.
  for (const auto& e : std::filesystem::directory_iterator(home / ".ombrel")) entries += e.path().filename().native().starts_with("window-state");
  EXPECT_EQ(entries, 1u);  // no temporary left

  // Lacks "maximized", so load answers as it does for a missing file instead of filling the gap.
  std::ofstream(home / ".ombrel/window-state.json") << R"({"x":1,"y":2,"w":3,"h":4})";
  EXPECT_FALSE(load());
}

TEST(WindowState, ClampFitsOntoTheMonitors) {
  constexpr auto kMaxI = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMinI = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMaxU = std::numeric_limits<std::uint32_t>::max();
  const std::vector<Rect> primary{{0, 0, 1920, 1080}};
  // The second monitor starts where the first ends, at x 1920, and is larger.
  const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  struct Case {
    const char* what;
    WinState saved;
    std::vector<Rect> monitors;
    // An index into monitors, used when the saved window overlaps none of them.
    std::size_t fallback;
    Rect fitted;
  };
  // The monitor is chosen by overlap with the size as saved. In the equal case, 400 × 300 at x
  // 1720 covers 200 × 300 on both, and the first wins; had the width been raised to 640
  // beforehand, the second would win. Next the size is raised to 640 × 480 and cut to the monitor,
  // so a 600 × 400 monitor beats the bound. Last the window is moved inside: 1920 - 640 gives x
  // 1280. Without monitors just the lower bound applies.
  const Case cases[] = {
      {"left monitor unplugged", {-1600, 100, 1200, 800, false}, primary, 0, {0, 100, 1200, 800}},
      {"wider than the monitor", {1920, 0, 5000, 900, false}, two, 0, {1920, 0, 2560, 900}},
      {"smaller than the bound", {100, 100, 300, 200, false}, primary, 0, {100, 100, 640, 480}},
      {"equal overlap: first listed", {1720, 100, 400, 300, false}, two, 0, {1280, 100, 640, 480}},
      {"mostly on the second", {1800, 50, 1000, 700, false}, two, 0, {1920, 50, 1000, 700}},
      {"nowhere: fallback", {-5000, -5000, 800, 600, false}, two, 1, {1920, 0, 800, 600}},
      {"fallback past the end: last", {-5000, -5000, 800, 600, false}, two, 7, {1920, 0, 800, 600}},
      {"hanging off the bottom right", {1800, 1000, 800, 600, false}, primary, 0, {1120, 480, 800, 600}},
      {"a 600 × 400 monitor", {10, 10, 1200, 800, false}, {{0, 0, 600, 400}}, 0, {0, 0, 600, 400}},
      {"no monitors", {-7, 9, 300, 900, false}, {}, 0, {-7, 9, 640, 900}},
      {"extremes do not wrap", {kMaxI, kMaxI, kMaxU, kMaxU, false}, {{kMaxI - 2000, kMaxI - 1000, 2000, 1000}}, 0,
       {kMaxI - 2000, kMaxI - 1000, 2000, 1000}},
      {"extremes, far side", {kMinI, kMinI, kMaxU, kMaxU, false}, {{kMinI, kMinI, 800, 600}}, 0, {kMinI, kMinI, 800, 600}},
  };
  // For the extreme cases, position plus size goes past 32 bits, so the edges need a wider type.
  for (const auto& c : cases) EXPECT_EQ(clamp(c.saved, c.monitors, c.fallback), c.fitted) << c.what;

  // A 1 × 1 rectangle at 1920, 0 still finds the second monitor, so the size need not agree. With
  // no primary monitor the index is 0.
  EXPECT_EQ(fallback_index(two, Rect{1920, 0, 1, 1}), 1u);
  EXPECT_EQ(fallback_index(two, Rect{5, 5, 1, 1}), 0u);
  EXPECT_EQ(fallback_index(two, std::nullopt), 0u);
}

// A window host without a window system: it reports what it was given and
// records what it was told.
struct PlainWindow : WindowHost {
  // The order matters, as the fallback is an index into this list.
  std::vector<Rect> screens;
  std::optional<Rect> primary;
  // An empty value here, or in the two fields below, plays a window system that does not report
  // it.
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<bool> maximized;
  // Calls in the order they came, so a test can check that place precedes maximize and that
  // nothing else was asked.
  std::vector<std::string> told;

  std::vector<Rect> monitors() override { return screens; }
  std::optional<Rect> primary_monitor() override { return primary; }
  std::optional<std::pair<std::int32_t, std::int32_t>> outer_position() override { return position; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size() override { return size; }
  std::optional<bool> is_maximized() override { return maximized; }
  void place(const Rect& r) override { told.push_back(fmt::format("place {} {} {} {}", r.x, r.y, r.w, r.h)); }
  void maximize() override { told.push_back("maximize"); }
};

TEST(WindowState, RestoreAndSaveThroughTheHost) {
  TempDir home;
  ScopedEnv root("OMBREL_HOME", home.path().native());
  PlainWindow window;
  // The primary monitor is second on purpose: a fallback to index 0 would land on the left one and
  // show up.
  window.screens = {{-1920, 0, 1920, 1080}, {0, 0, 2560, 1440}};
  window.primary = Rect{0, 0, 2560, 1440};
  // With nothing saved, restore returns false and leaves the window as it is.
  EXPECT_FALSE(restore_main_window(window));
  EXPECT_TRUE(window.told.empty());

  window.position = {-3000, 20};  // beyond the left monitor
  window.size = {1000, 700};
  window.maximized = std::nullopt;  // unreadable: not maximized
  save_main_window(window);
  EXPECT_EQ(load(), (WinState{-3000, 20, 1000, 700, false}));

  window.maximized = true;
  save_main_window(window);
  EXPECT_TRUE(restore_main_window(window));
  // No overlap: the primary monitor (second in the list), then maximized.
  EXPECT_EQ(window.told, (std::vector<std::string>{"place 0 20 1000 700", "maximize"}));

  // An unreadable position (as under Wayland) saves nothing.
  window.position = std::nullopt;
  // Differs from the stored true, so reading true back proves that the file was not rewritten.
  window.maximized = false;
  save_main_window(window);
  EXPECT_TRUE(load()->maximized);
}

}  // namespace
}  // namespace ombrel_client_core::window_state
