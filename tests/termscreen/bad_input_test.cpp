// Hostile and broken input: nothing crashes, memory stays bounded, and the
// screen's invariants hold after every feed.
#include <gtest/gtest.h>

#include <random>

#include "termscreen/helpers.hpp"
#include "termscreen/parser.hpp"

namespace termscreen {
namespace {

using parser::Parser;

// Checks every invariant the owner of a screen relies on.
void expect_invariants(const screen::Screen& s, const std::string& label) {
  // Both grids are checked, whichever is showing, since a feed can switch screens and leave damage
  // in the hidden one.
  for (const grid::Grid* g : {&s.grid, &s.alternate_grid}) {
    const bool alt = g == &s.alternate_grid;
    ASSERT_GE(g->size.rows, 1) << label;
    ASSERT_GE(g->size.cols, 1) << label;
    ASSERT_EQ(g->size, s.grid.size) << label;
    // The alternate grid may have no rows at all; the main grid must have its full number.
    if (!g->rows.empty() || !alt) {
      ASSERT_EQ(g->rows.size(), g->size.rows) << label;
    }
    for (const auto& r : g->rows) {
      ASSERT_EQ(r.cells.size(), g->size.cols) << label;
      for (std::size_t c = 0; c < r.cells.size(); ++c) {
        const auto& cell = r.cells[c];
        ASSERT_LE(cell.text_len(), 21u) << label;
        // No cell is both halves of a wide character. The checks below go in both directions, so
        // neither half can stand without the other.
        ASSERT_FALSE(cell.is_wide() && cell.is_wide_continuation()) << label;
        // A wide cell is followed by its continuation (no resize here).
        if (cell.is_wide()) {
          ASSERT_LT(c + 1, r.cells.size()) << label;
          ASSERT_TRUE(r.cells[c + 1].is_wide_continuation()) << label;
        }
        if (cell.is_wide_continuation()) {
          ASSERT_GT(c, 0u) << label;
          ASSERT_TRUE(r.cells[c - 1].is_wide()) << label;
        }
        const auto link = cell.attrs().link;
        // 0 stands for no link. Any other number must still be live in the link table, or the cell
        // would point at a slot that was given up.
        ASSERT_TRUE(link == 0 || s.links.is_live(link)) << label << " link " << link;
        // The three top bits of the mode stay clear, and the two lowest are not set together.
        ASSERT_LE(cell.attrs().mode & 0xe0, 0) << label;
        ASSERT_NE(cell.attrs().mode & 3, 3) << label;
      }
    }
    ASSERT_LT(g->pos.row, g->size.rows) << label;
    // The column may equal the width, unlike the row: on 80 columns, 80 is allowed, one past the
    // last cell.
    ASSERT_LE(g->pos.col, g->size.cols) << label;
    ASSERT_LE(g->scroll_top, g->scroll_bottom) << label;
    ASSERT_LT(g->scroll_bottom, g->size.rows) << label;
    ASSERT_LE(g->scrollback_offset, g->scrollback.size()) << label;
    ASSERT_LE(g->scrollback.size(), g->scrollback_len) << label;
  }
  ASSERT_LE(s.links.slot_count(), links::kMaxLinks) << label;
  const auto link = s.attrs.link;
  ASSERT_TRUE(link == 0 || s.links.is_live(link)) << label;
}

// In biased mode about two bytes in three come from kHot and the rest from the full range 0 to
// 255.
std::string random_bytes(std::mt19937& rng, std::size_t n, bool biased) {
  // Biased input leans on the bytes that drive the state machine.
  static const char kHot[] = "\x1b[];:?0123456789mHJKhl\x07\x18\x1a\x9c\xc2\xe6\x97\xa5\r\n\b8P\\";
  std::string s(n, '\0');
  for (auto& ch : s) {
    if (biased && rng() % 3 != 0) {
      // The -1 leaves out the literal's terminating NUL.
      ch = kHot[rng() % (sizeof kHot - 1)];
    } else {
      ch = static_cast<char>(rng() & 0xff);
    }
  }
  return s;
}

TEST(BadInput, RandomBytesKeepInvariants) {
  // A fixed seed, so a failing round comes back with the same bytes on the next run.
  std::mt19937 rng(4242);
  for (int round = 0; round < 300; ++round) {
    const std::uint16_t rows = 1 + rng() % 8;
    const std::uint16_t cols = 1 + rng() % 12;
    Parser p(rows, cols, rng() % 2 ? 10 : 0);
    for (int feed = 0; feed < 20; ++feed) {
      p.feed(random_bytes(rng, rng() % 200, round % 2 == 0));
      // Asks for up to 19 rows back where at most 10 are kept; expect_invariants then checks that
      // the offset was held to what exists.
      if (rng() % 10 == 0) p.set_scrollback_offset(rng() % 20);
      expect_invariants(p.screen(), "round " + std::to_string(round));
      // A failed ASSERT returns only from expect_invariants, so the test has to stop itself.
      if (HasFatalFailure()) return;
    }
  }
}

// Rows that leave the screen are reused for the blank rows that come in:
// they must come back entirely blank, whatever was written into them.
TEST(BadInput, ReusedRowsComeBackBlank) {
  std::mt19937 rng(555);
  static const char* const kPieces[] = {
      "abc", "\xe6\x97\xa5", "e\xcc\x81", "\r\n", "\x1b[41m", "\x1b[m", "\x1b[3;7H",
      "\x1b[2X", "\x1b[K", "\x1b[1K", "\x1b[3@", "\x1b[2P", "\x1b[L", "\x1b[M", "\x1b[2;4r",
      "\x1b[r", "\x1b[S", "\x1b[T", "\x1bM", "\x1b[99C\xcc\x81", "\x1b]8;;http://a\x07x",
      "\x1b[?1049h", "\x1b[?1049l", "\x1b[J", "\x1b[2J", "\x1b[44mwxyz"};
  for (int round = 0; round < 200; ++round) {
    // Histories of 0, 1 or 2 rows fill up at once, so rows soon start to fall out of them.
    Parser p(1 + rng() % 6, 1 + rng() % 10, rng() % 3);
    std::string in;
    for (int i = 0; i < 60; ++i) in += kPieces[rng() % std::size(kPieces)];
    p.feed(in);
    // Scroll everything off the current screen: each row that comes in is
    // a reused one.
    p.feed("\x1b[m\x1b[r\x1b[999;1H");
    // From the last row each newline scrolls by one, so a screen of 4 rows needs 4 newlines to be
    // replaced entirely.
    p.feed(std::string(p.screen().size().rows, '\n'));
    for (const auto& r : p.screen().current_grid().rows) {
      for (const auto& c : r.cells) ASSERT_TRUE(c.is_default()) << "round " << round;
      // The wrap mark belongs to the row, not to its cells, so blank cells alone would not show
      // that it was reset.
      ASSERT_FALSE(r.wrapped);
    }
  }
}

TEST(BadInput, CutAtEveryBoundaryGivesTheSameScreen) {
  // Mixes wide and combining characters with CSI, OSC, DCS and APC sequences, so cuts fall inside
  // each kind. Literals are split before 7 and 8 because a hex escape takes in every hex digit
  // that follows.
  const std::string input =
      "ab\xe6\x97\xa5\x1b[1;31;38:2:1:2:3mcd\x1b]8;id=1;http://x;y\x1b\\link\x1b]8;;\x07"
      "\xcc\x81\x1b[2;3H\x1b[?1049h\x1b[?25l\x1bP1$qm\x1b\\\x1b_apc\x1b\\\xf0\x9f\x98\x80"
      "\x1b[?1049l\x1b[4@\x1b[K\r\n\x1b[41m\x1b[2X\x1b" "7\x1b" "8\x1bM\x1b[5;1r\x1b[L";
  Parser whole(5, 12, 10);
  whole.feed(input);
  const std::string want = testing::describe(whole.screen());
  // Starts at 1 and stops short of the size, so both halves hold at least one byte.
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    Parser p(5, 12, 10);
    p.feed(std::string_view(input).substr(0, cut));
    p.feed(std::string_view(input).substr(cut));
    ASSERT_EQ(testing::describe(p.screen()), want) << "cut at " << cut;
  }
  // One byte per feed puts a cut at every boundary at once, so state must survive many feeds in a
  // row.
  Parser bytewise(5, 12, 10);
  for (char c : input) bytewise.feed(std::string_view(&c, 1));
  EXPECT_EQ(testing::describe(bytewise.screen()), want);
}

TEST(BadInput, HugeCountsAndSequences) {
  Parser p(24, 80, 1000);
  std::string s = "text\x1b[";
  for (int i = 0; i < 1'000'000; ++i) s += "9;";
  s += "m";                                               // a million parameters
  s += "\x1b]8;;http://" + std::string(1 << 20, 'a') + "\x07";  // a 1 MB OSC
  s += "\x1bP" + std::string(1 << 20, 'q') + "\x1b\\";           // a 1 MB DCS
  for (const char* seq : {"@", "A", "B", "C", "D", "E", "F", "G", "L", "M", "P", "S", "T", "X",
                          "d"}) {
    // 65535 is the largest 16-bit count, where adding to a position would wrap around; the "x"
    // then writes wherever the cursor ended up.
    s += std::string("\x1b[65535") + seq + "x";
  }
  // The last count has twenty digits and exceeds even 64 bits.
  s += "\x1b[65535;65535H\x1b[65535;65535r\x1b[99999999999999999999S";
  p.feed(s);
  expect_invariants(p.screen(), "huge");
  // The 1 MB link address must not have opened a link.
  EXPECT_EQ(int{p.screen().attrs.link}, 0);
  EXPECT_LE(p.screen().grid.scrollback.size(), 1000u);
}

TEST(BadInput, CanAndSubMidSequence) {
  Parser p(2, 20, 0);
  // The literal is split after \x1a because "b" is a hex digit and would join the escape.
  p.feed("\x1b[31\x18m\x1b]8;;http://a\x1a" "b\x1b[2\x1aJc");
  // CSI cancelled: "m" printed; OSC ended by SUB: the link opened; then
  // another CSI cancelled, "J" and "c" printed.
  EXPECT_EQ(testing::screen_text(p.screen()), "mbJc");
  EXPECT_EQ(int{testing::cell_at(p.screen(), 0, 1).attrs().link}, 1);
  // The cancelled sequence had already collected 31, which must not be applied.
  EXPECT_TRUE(p.screen().attrs.fgcolor.is_default());
}

// expect_invariants wants at least one row and one column, so a size of zero has to be raised to
// 1.
TEST(BadInput, ZeroSizes) {
  for (auto [r, c] : {std::pair{0, 0}, std::pair{0, 5}, std::pair{5, 0}}) {
    Parser p(static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(c), 10);
    p.feed("abc\xe6\x97\xa5\r\n\x1b[5@\x1b[5L\x1b[?1049h\x1b[2;2Hx");
    // Shrinks while the alternate screen is showing; the feed after it then returns to a main
    // screen that was resized while hidden.
    p.set_size(0, 0);
    p.feed("\x1b[65535Cy\x1b[?1049l");
    expect_invariants(p.screen(), "zero size");
  }
}

TEST(BadInput, ResizesKeepInvariants) {
  std::mt19937 rng(77);
  Parser p(10, 10, 50);
  for (int i = 0; i < 300; ++i) {
    p.feed(random_bytes(rng, 100, true));
    // Sizes run from 0 to 14, so zero comes up here as well.
    p.set_size(static_cast<std::uint16_t>(rng() % 15), static_cast<std::uint16_t>(rng() % 15));
    // A narrowing resize may cut a wide character's continuation off the
    // last column; everything else holds.
    const auto& s = p.screen();
    for (const grid::Grid* g : {&s.grid, &s.alternate_grid}) {
      ASSERT_LT(g->pos.row, g->size.rows);
      ASSERT_LE(g->pos.col, g->size.cols);
      ASSERT_LE(g->scroll_top, g->scroll_bottom);
      ASSERT_LT(g->scroll_bottom, g->size.rows);
      for (const auto& r : g->rows) ASSERT_EQ(r.cells.size(), g->size.cols);
    }
    std::string out;
    s.write_contents_formatted(out);
    s.write_input_mode_formatted(out);
    // Built from the size the screen really has, which differs from the requested one when that
    // was zero. Feeding the snapshot back only has to get through; the two screens are not
    // compared.
    Parser fresh(s.size().rows, s.size().cols, 0);
    fresh.feed(out);
  }
}

}  // namespace
}  // namespace termscreen
