// Menu labels and routes, the refusing raise command, the icon crop.
#include <gtest/gtest.h>

#include "client_core/icon.hpp"
#include "client_core/menu.hpp"
#include "client_core/raise_window.hpp"

namespace ombrel_client_core {
namespace {

TEST(Menu, LabelsCarryTheAppName) {
  EXPECT_EQ(menu::app_labels("Ombrel Vask"),
            (std::array<std::string, 3>{"About Ombrel Vask", "Hide Ombrel Vask", "Quit Ombrel Vask"}));
  // An empty name keeps the blank after the verb; the labels are not trimmed.
  EXPECT_EQ(menu::app_labels(""), (std::array<std::string, 3>{"About ", "Hide ", "Quit "}));
}

TEST(Menu, RoutesByTheWholeId) {
  using namespace menu;
  // The match is exact: a trailing blank or upper case gives None, and so does the bare prefix,
  // which does not become an Action with an empty name. A pane action carries the id without
  // "keymap:".
  const std::pair<std::string_view, Route> cases[] = {
      {"keymap:window.close", CloseWindow{}},
      {"keymap:app.quit", Quit{}},
      {"keymap:pane.close", Action{"pane.close"}},
      {"keymap:pane.close ", None{}},
      {"KEYMAP:PANE.CLOSE", None{}},
      {"KEYMAP:WINDOW.CLOSE", None{}},
      {"KEYMAP:APP.QUIT", None{}},
      {"keymap:", None{}},
      {"pane.close", None{}},
      {"", None{}},
  };
  for (const auto& [id, r] : cases) EXPECT_EQ(route(id), r) << id;
}

// Stands in for the shell and writes each call down in order. Clearing sends plays a window that
// does not take the event.
struct RecordingMenu : menu::MenuHost {
  std::vector<std::string> calls;
  bool sends = true;
  void close_window() override { calls.push_back("close"); }
  void quit() override { calls.push_back("quit"); }
  bool emit_to_main(std::string_view event, std::string_view payload) override {
    calls.push_back(std::string(event) + " " + std::string(payload));
    return sends;
  }
};

TEST(Menu, EventsReachTheShell) {
  RecordingMenu host;
  // Five ids but four records: "about" routes to None and touches nothing on the host.
  for (auto id : {"keymap:window.close", "keymap:app.quit", "keymap:pane.close", "about"})
    menu::handle_menu_event(id, host);
  host.sends = false;
  menu::handle_menu_event("keymap:pane.close", host);
  // The last entry is the failed send: it is tried once, with no retry and no other call in its
  // place. The payload is a JSON string, hence the quotes inside it.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"close", "quit", "keymap:action \"pane.close\"",
                                                  "keymap:action \"pane.close\""}));
}

TEST(RaiseWindow, AlwaysRefuses) {
  // The refusal does not depend on the process id, so both ends of the range give the same text.
  for (std::uint32_t pid : {0u, 1u, 4294967295u}) {
    const auto r = raise_window::raise_agent_window(pid, {"claude", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bringing a window to the front is only implemented on Windows");
  }
}

// A w × h picture with the given pixels visible (alpha 255, red = a tag).
RgbaImage picture(std::uint32_t w, std::uint32_t h, std::initializer_list<std::pair<int, int>> visible,
                  std::uint8_t faint_alpha = 0) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
  // Alpha is the fourth byte of each pixel, so the walk starts at 3.
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = faint_alpha;
  // Tags count from 1 in list order, so a test can tell which pixel landed where.
  std::uint8_t tag = 1;
  for (auto [col, row] : visible) {
    // Rows follow one another, four bytes a pixel: (4,2) in a picture 10 wide starts at byte (2 *
    // 10 + 4) * 4 = 96.
    auto* p = &img.pixels[(std::size_t(row) * w + col) * 4];
    p[0] = tag++;
    p[3] = 255;
  }
  return img;
}

std::uint8_t alpha_at(const RgbaImage& img, int col, int row) { return img.pixels[(std::size_t(row) * img.width + col) * 4 + 3]; }
std::uint8_t tag_at(const RgbaImage& img, int col, int row) { return img.pixels[(std::size_t(row) * img.width + col) * 4]; }

TEST(Icon, CropsToACentredSquare) {
  // A 3 × 5 box (corners at (4,2) and (6,6)) in a 10 × 10 picture whose
  // other pixels are faint (alpha 8): 5 × 5, the box at column 1, row 0,
  // its faint pixels copied too.
  const auto box = picture(10, 10, {{4, 2}, {6, 6}}, 8);
  const auto sq = cropped_square_icon(box);
  ASSERT_TRUE(sq);
  EXPECT_EQ(sq->width, 5u);
  EXPECT_EQ(sq->height, 5u);
  // The box starts at (4,2) and the spare two columns are split evenly, so (4,2) lands at (1,0)
  // and (6,6) at (3,4).
  EXPECT_EQ(tag_at(*sq, 1, 0), 1);
  EXPECT_EQ(tag_at(*sq, 3, 4), 2);
  EXPECT_EQ(alpha_at(*sq, 2, 2), 8);  // inside the box: copied
  EXPECT_EQ(alpha_at(*sq, 0, 2), 0);  // outside: transparent
  EXPECT_EQ(alpha_at(*sq, 4, 2), 0);

  // One row of 10: a 10 × 10 square with the row at row 4.
  const auto row = picture(12, 3, {{1, 1}, {10, 1}});
  const auto sq2 = cropped_square_icon(row);
  ASSERT_TRUE(sq2);
  EXPECT_EQ(sq2->width, 10u);
  // Nine spare rows cannot be halved: 9 / 2 gives 4 above, and the odd one goes below.
  EXPECT_EQ(tag_at(*sq2, 0, 4), 1);
  EXPECT_EQ(tag_at(*sq2, 9, 4), 2);
  std::size_t opaque = 0;
  // Counts each pixel with any alpha at all, so the added rows must be fully transparent.
  for (std::size_t i = 3; i < sq2->pixels.size(); i += 4) opaque += sq2->pixels[i] != 0;
  EXPECT_EQ(opaque, 2u);

  // Alpha 9 is visible: 1 × 1.
  auto one = picture(4, 4, {}, 8);
  // The alpha of column 2, row 1 is set to 9 while the rest stay at 8, which pins the limit
  // between the two.
  one.pixels[(1 * 4 + 2) * 4 + 3] = 9;
  const auto sq3 = cropped_square_icon(one);
  ASSERT_TRUE(sq3);
  // The pixel is copied as it was; its alpha is not raised to 255.
  EXPECT_EQ(*sq3, (RgbaImage{1, 1, {0, 0, 0, 9}}));
}

TEST(Icon, NothingForEmptyOrMalformedPictures) {
  EXPECT_FALSE(cropped_square_icon(picture(4, 4, {}, 8)));   // nothing visible
  // The empty buffer fits a side of zero, yet there is nothing to crop.
  EXPECT_FALSE(cropped_square_icon(RgbaImage{0, 4, {}}));
  EXPECT_FALSE(cropped_square_icon(RgbaImage{4, 0, {}}));
  auto short_buffer = picture(4, 4, {{1, 1}});
  // 63 bytes where 4 * 4 * 4 = 64 are needed: refused although a visible pixel lies well within
  // the buffer.
  short_buffer.pixels.pop_back();
  EXPECT_FALSE(cropped_square_icon(short_buffer));
  // The size these sides call for is close to 2^66 bytes, more than a 64-bit number holds, so a
  // plain product would wrap. The 16 bytes given must be refused, not read past.
  EXPECT_FALSE(cropped_square_icon(RgbaImage{4294967295u, 4294967295u, std::vector<std::uint8_t>(16, 255)}));
}

}  // namespace
}  // namespace ombrel_client_core
