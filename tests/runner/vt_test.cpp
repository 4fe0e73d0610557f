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

// Under the alternate screen the main screen and its history come first,
// so that leaving the alternate screen shows them; a repaint for views that
// hold them already is the alternate screen alone.
TEST(Vt, SnapshotOnTheAlternateScreenCarriesTheMainScreen) {
  Vt vt(80, 24);
  for (int i = 0; i < 100; ++i) vt.feed("history " + std::to_string(i) + "\r\n", 80, 24);
  vt.feed("$ vim\x1b[?1049h\x1b[Hfull screen", 80, 24);
  const auto snap = vt.snapshot();
  EXPECT_TRUE(snap.starts_with("\x1b[?1049l")) << snap;
  const auto history = snap.find("history 76\r\n");  // the newest row above the main screen
  const auto main = snap.find("$ vim");
  const auto enter = snap.find("\x1b[?1049h");
  const auto alt = snap.find("full screen");
  EXPECT_NE(history, std::string::npos);
  EXPECT_NE(snap.find("history 0\r\n"), std::string::npos);
  EXPECT_LT(history, main);
  EXPECT_LT(main, enter);
  EXPECT_LT(enter, alt);
  EXPECT_EQ(snap.find("\x1b[?1049h", enter + 1), std::string::npos);
  EXPECT_LE(snap.size(), kSnapshotCeiling);

  const auto repaint = vt.repaint();
  EXPECT_TRUE(repaint.starts_with("\x1b[?1049h"));
  EXPECT_EQ(repaint.find("history"), std::string::npos);
  EXPECT_EQ(repaint.find("$ vim"), std::string::npos);
  EXPECT_NE(repaint.find("full screen"), std::string::npos);
}

// The alternate screen comes first: the main screen and history take only
// the room it leaves, and the main screen is left out when it does not fit.
TEST(Vt, SnapshotOfABusyAlternateScreenStaysUnderTheCeiling) {
  Vt vt(200, 60);
  const std::string coloured = "\x1b[38;2;1;2;3m" + std::string(190, 'x') + "\x1b[0m\r\n";
  for (int i = 0; i < 300; ++i) vt.feed(coloured, 200, 60);
  vt.feed("\x1b[?1049h", 200, 60);
  std::string full;
  for (int i = 0; i < 36; ++i) {
    for (int j = 0; j < 190; ++j) full += "\x1b[3" + std::to_string((i + j) % 8) + "mo";
    full += "\r\n";
  }
  vt.feed(full, 200, 60);
  const auto snap = vt.snapshot();
  EXPECT_LE(snap.size(), kSnapshotCeiling);
  EXPECT_GT(snap.size(), 30000u);
  EXPECT_TRUE(snap.starts_with("\x1b[?1049h"));
  EXPECT_EQ(snap.find("xxxx"), std::string::npos);
}

TEST(Vt, SnapshotRestoresFocusReporting) {
  Vt vt(80, 24);
  vt.feed("\x1b[?1004h\x1b[?2004hprompt", 80, 24);
  EXPECT_NE(vt.snapshot().find("\x1b[?1004h"), std::string::npos);
  vt.feed("\x1b[?1004l", 80, 24);
  EXPECT_EQ(vt.snapshot().find("\x1b[?1004h"), std::string::npos);
}

// History rows from before a narrowing keep their text; the views wrap it.
TEST(Vt, WiderHistoryRowsKeepTheirText) {
  Vt vt(40, 5);
  vt.feed(std::string(30, 'a') + "END\r\n", 40, 5);
  for (int i = 0; i < 6; ++i) vt.feed("\r\n", 40, 5);
  vt.set_size(20, 5);
  const auto snap = vt.snapshot();
  EXPECT_NE(snap.find(std::string(30, 'a') + "END\r\n"), std::string::npos) << snap;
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
  EXPECT_EQ(render_row(back.front(), vt.screen().links),
            "\x1b[0;1;31mred\x1b[0m plain\x1b[0;48;5;200mX\x1b[0m");
}

}  // namespace
}  // namespace ombrel_runner::vt
