// The screen copy and its snapshots, against the real screen model.
#include <gtest/gtest.h>

#include "runner/session/vt.hpp"

namespace ombrel_runner::vt {
namespace {

std::string row_text(const Vt& vt, std::size_t r) {
  std::string s;
  for (const auto& c : vt.screen().current_grid().rows[r].cells) s += c.has_contents() ? c.contents() : " ";
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(Vt, EraseScrollbackRebuildsTheModel) {
  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{6}}) {
    Vt vt(80, 24);
    for (int i = 0; i < 30; ++i) vt.feed("line\r\n", 80, 24);
    ASSERT_GT(vt.scrollback_lines(), 0u);
    const std::string bytes = "abc\x1b[3Jdef";
    vt.feed(bytes.substr(0, cut), 80, 24);
    vt.feed(bytes.substr(cut), 80, 24);
    EXPECT_EQ(vt.scrollback_lines(), 0u) << cut;
    EXPECT_EQ(row_text(vt, 23), "abcdef") << cut;
  }
}

TEST(Vt, EraseScrollbackOnTheAlternateScreenLandsOnMain) {
  Vt vt(20, 5);
  vt.feed("\x1b[?1049hALT\x1b[3J", 20, 5);
  EXPECT_FALSE(vt.alternate());
  EXPECT_EQ(row_text(vt, 0), "ALT");
}

TEST(Vt, SnapshotOfAFreshScreen) {
  Vt vt(80, 24);
  std::string live;
  vt.screen().write_contents_formatted(live);
  vt.screen().write_input_mode_formatted(live);
  EXPECT_EQ(vt.snapshot(), "\x1b[?1049l" + live);
}

TEST(Vt, SnapshotOnTheAlternateScreenHasNoHistory) {
  Vt vt(80, 24);
  for (int i = 0; i < 100; ++i) vt.feed("history\r\n", 80, 24);
  vt.feed("\x1b[?1049hfull screen", 80, 24);
  auto snap = vt.snapshot();
  EXPECT_TRUE(snap.starts_with("\x1b[?1049h"));
  EXPECT_EQ(snap.find("history"), std::string::npos);
}

TEST(Vt, SnapshotKeepsTheNewestHistoryThatFits) {
  Vt vt(80, 24);
  for (int i = 0; i < 5000; ++i) vt.feed("row " + std::to_string(i) + "\r\n", 80, 24);
  auto snap = vt.snapshot();
  EXPECT_LE(snap.size(), kSnapshotCeiling);
  EXPECT_NE(snap.find("row 4976"), std::string::npos);  // the newest above the screen
  EXPECT_EQ(snap.find("row 3975\r\n"), std::string::npos);  // beyond the 1,000 kept
  EXPECT_NE(snap.find("row 3977\r\n"), std::string::npos);
}

TEST(Vt, SnapshotOfWideHistoryStaysUnderTheCeiling) {
  Vt vt(200, 50);
  const std::string coloured = "\x1b[38;2;1;2;3m" + std::string(190, 'x') + "\x1b[0m\r\n";
  for (int i = 0; i < 2000; ++i) vt.feed(coloured, 200, 50);
  auto snap = vt.snapshot();
  EXPECT_LE(snap.size(), kSnapshotCeiling);
  EXPECT_GT(snap.size(), 20000u);
}

TEST(Vt, HistoryRowsAndTheirJoins) {
  Vt vt(10, 3);
  // A blank row, a wrapped row and its continuation.
  vt.feed("\r\n" "0123456789abc\r\n" "x\r\n" "\r\n" "\r\n" "\r\n", 10, 3);
  auto snap = vt.snapshot();
  EXPECT_NE(snap.find("\r\n0123456789abc\r\nx\r\n"), std::string::npos) << snap;
}

TEST(Vt, RowRendering) {
  Vt vt(20, 3);
  vt.feed("\x1b[1;31mred\x1b[0m plain\x1b[48;5;200mX\x1b[0m\r\n\r\n\r\n\r\n", 20, 3);
  const auto& back = vt.screen().grid.scrollback;
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(render_row(back.front(), 20, vt.screen().links),
            "\x1b[0;1;31mred\x1b[0m plain\x1b[0;48;5;200mX\x1b[0m");
}

}  // namespace
}  // namespace ombrel_runner::vt
