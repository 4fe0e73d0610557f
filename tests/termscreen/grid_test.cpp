// Grid, row and cell operations on their own (no escape sequences).
#include <gtest/gtest.h>

#include "termscreen/grid.hpp"
#include "termscreen/links.hpp"
#include "termscreen/helpers.hpp"

namespace termscreen {
namespace {

using attrs::Attrs;
using attrs::Color;
using cell::Cell;
using grid::Grid;
using grid::Size;
using row::Row;

// Marks row i by writing its number into cell 0.
void label_rows(Grid& g) {
  // Each digit goes into its own cell, so row 12 reads "12" across cells 0 and 1. A grid with more
  // than ten rows therefore needs at least two columns.
  for (std::size_t i = 0; i < g.rows.size(); ++i) {
    g.rows[i].mark_all_written();
    std::string t = std::to_string(i);
    g.rows[i].cells[0].set_text(t.substr(0, 1), false);
    if (t.size() > 1) g.rows[i].cells[1].set_text(t.substr(1, 1), false);
  }
}

// Trailing spaces are cut, so a blank row gives an empty string; the tests compare against "" to
// find rows that a scroll or resize added.
std::string label(const Row& r) { return testing::row_text(r); }

// A grid with labelled rows. `turns` full-screen scrolls first (without
// history) leave the rows' ring turned, as on a screen that printed lines.
Grid make(std::uint16_t rows, std::uint16_t cols, std::size_t sb, std::uint16_t turns = 0) {
  // Built with no scrollback so that the turning scrolls store nothing; the real capacity is set
  // afterwards. Labelling comes last, so the rows read 0, 1, 2 from the top whatever `turns` was,
  // and results must not depend on it.
  Grid g(Size{rows, cols}, 0);
  g.allocate_rows();
  g.scroll_up(turns);
  g.scrollback_len = sb;
  label_rows(g);
  return g;
}

// Equality looks at the bytes in use: an indexed colour is compared without v2, and a default
// colour ignores all three values.
TEST(Cell, EqualityIgnoresUnusedColourBytesAndStaleText) {
  Color a = Color::indexed(5);
  Color b = a;
  b.v2 = 77;  // left over from an earlier true colour
  EXPECT_EQ(a, b);
  EXPECT_NE(Color::rgb(1, 2, 3), Color::rgb(1, 2, 4));
  Color d1{}, d2{0, 9, 9, 9};
  EXPECT_EQ(d1, d2);

  Cell x, y;
  x.set_text("ab", false);
  y.set_text("ac", false);
  // Shortening len by hand leaves "b" and "c" behind in the two text buffers, beyond the used
  // length, where the comparison must not look.
  x.len = y.len = 1;  // only "a" in use
  EXPECT_EQ(x, y);
  // The wide flag shares the len byte with the text length, so contents() must mask it out to
  // still return "a", while equality must see it.
  y.len = 1 | cell::kWide;
  EXPECT_NE(x, y);
  EXPECT_EQ(x.contents(), "a");
}

TEST(Cell, ClearTakesColoursAndModeButNoLink) {
  Cell c;
  c.set_text("x", true);
  c.attributes.link = 4;
  Attrs a;
  a.bgcolor = Color::indexed(1);
  a.mode = attrs::kItalic;
  a.link = 9;
  // The old link 4 goes and link 9 of the given attributes is not taken over, so a blank cell
  // never counts as part of a hyperlink.
  c.clear(a);
  EXPECT_FALSE(c.has_contents());
  EXPECT_FALSE(c.is_wide());
  EXPECT_EQ(c.attrs().bgcolor, Color::indexed(1));
  EXPECT_EQ(c.attrs().mode, attrs::kItalic);
  EXPECT_EQ(int{c.attrs().link}, 0);
}

// A wide character takes two cells, the text in column 1 and a continuation in column 2. Erasing
// either half must not leave the other alone, so column 1 is emptied too. It keeps its own colour
// 2 instead of taking the erase attributes, but loses link 3.
TEST(Row, EraseSecondHalfOfWideEmptiesFirstKeepingItsColours) {
  Row r(4);
  r.cells[1].set_text("\xe6\x97\xa5", true);
  r.cells[1].attributes.fgcolor = Color::indexed(2);
  r.cells[1].attributes.link = 3;
  r.cells[2].len = cell::kWideContinuation;
  r.erase(2, Attrs{});
  EXPECT_FALSE(r.cells[1].has_contents());
  EXPECT_FALSE(r.cells[1].is_wide());
  EXPECT_EQ(r.cells[1].attrs().fgcolor, Color::indexed(2));
  EXPECT_EQ(int{r.cells[1].attrs().link}, 0);
  EXPECT_TRUE(r.cells[2].is_default());
}

// The wrapped flag says that the text runs on into the next row, which depends on the last column.
// In four columns, erasing column 2 keeps the flag and erasing column 3 clears it. A wide
// character at column 2 also covers column 3, so erasing it clears the flag as well.
TEST(Row, ErasingTheLastCharacterUnwraps) {
  Row r(4);
  r.wrapped = true;
  r.erase(2, Attrs{});
  EXPECT_TRUE(r.wrapped);
  r.erase(3, Attrs{});
  EXPECT_FALSE(r.wrapped);
  r.wrapped = true;
  r.cells[2].set_text("\xe6\x97\xa5", true);
  r.cells[3].len = cell::kWideContinuation;
  r.erase(2, Attrs{});
  EXPECT_FALSE(r.wrapped);
}

// The wide cell sits at index 2 of 3, so its continuation would be index 3, past the end of the
// vector. Both erase and remove have to check the bound before touching the neighbour.
TEST(Row, WideCellInLastColumnAfterNarrowingLeavesOutsideAlone) {
  Row r(3);
  r.cells[2].set_text("\xe6\x97\xa5", true);  // continuation was cut off
  r.erase(2, Attrs{});
  r.remove(0);
  EXPECT_EQ(r.cells.size(), 2u);
}

// The constructor sets the size and scroll region but creates no rows, so code that indexes rows
// must call allocate_rows or set_size first. The region's bottom is an inclusive index: 2 for
// three rows.
TEST(Grid, NewAndAllocate) {
  Grid g(Size{3, 5}, 10);
  EXPECT_TRUE(g.rows.empty());
  EXPECT_EQ(g.scroll_bottom, 2);
  g.allocate_rows();
  ASSERT_EQ(g.rows.size(), 3u);
  for (const auto& r : g.rows) EXPECT_EQ(r.cells.size(), 5u);
  g.rows[0].cells[0].set_text("x", false);
  g.allocate_rows();  // already allocated: nothing
  EXPECT_TRUE(g.rows[0].cells[0].has_contents());
}

struct ScrollCase {
  const char* name;
  std::uint16_t top, bottom;
  bool up;
  std::uint16_t count;
  const char* rows;     // labels after the scroll, "." for blank
  std::size_t history;  // rows in the scrollback
};

// GoogleTest finds this by argument-dependent lookup and prints the case name for a parameter
// instead of its raw bytes.
void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.name; }

class GridScroll : public ::testing::TestWithParam<ScrollCase> {};

TEST_P(GridScroll, MovesTheRegion) {
  const auto& c = GetParam();
  // Each case runs on a fresh ring and on one turned by four rows, so a mistake in mapping row
  // numbers to ring positions shows up as a difference between the two.
  for (std::uint16_t turns : {0, 4}) {
    Grid g = make(6, 3, 100, turns);
    g.scroll_top = c.top;
    g.scroll_bottom = c.bottom;
    if (c.up) {
      g.scroll_up(c.count);
    } else {
      g.scroll_down(c.count);
    }
    std::string got;
    for (const auto& r : g.rows) got += label(r).empty() ? "." : label(r);
    EXPECT_EQ(got, c.rows) << "turns " << turns;
    EXPECT_EQ(g.scrollback.size(), c.history) << "turns " << turns;
    for (const auto& r : g.rows) EXPECT_EQ(r.cells.size(), 3u);
  }
}

// Rows enter the history only when the region is the whole screen: "up_region_upper" starts at row
// 0 yet stores none. Counts are limited to the region's height, so 65535 on six rows stores six,
// not thousands of blanks. For "up_region_lower", row 2 leaves, rows 3 to 5 move up and a blank
// fills row 5, giving "01345.".
INSTANTIATE_TEST_SUITE_P(
    Cases, GridScroll,
    ::testing::Values(ScrollCase{"up_full", 0, 5, true, 1, "12345.", 1},
                      ScrollCase{"up_full_3", 0, 5, true, 3, "345...", 3},
                      ScrollCase{"up_full_huge", 0, 5, true, 65535, "......", 6},
                      ScrollCase{"up_region_lower", 2, 5, true, 1, "01345.", 0},
                      ScrollCase{"up_region_upper", 0, 3, true, 2, "23..45", 0},
                      ScrollCase{"up_region_huge", 1, 4, true, 65535, "0....5", 0},
                      ScrollCase{"down_full", 0, 5, false, 1, ".01234", 0},
                      ScrollCase{"down_region", 1, 3, false, 2, "0..145", 0},
                      ScrollCase{"down_huge", 1, 3, false, 65535, "0...45", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Grid, ScrollbackCapacityDropsOldest) {
  Grid g = make(2, 4, 1000);
  // The first two scrolls store rows "0" and "1" and the rest store blanks. The 1001st exceeds the
  // capacity by one and pushes out "0".
  for (int i = 0; i < 1001; ++i) g.scroll_up(1);
  EXPECT_EQ(g.scrollback.size(), 1000u);
  EXPECT_EQ(label(g.scrollback.front()), "1");  // row 0 was dropped
}

// The offset counts rows back from the live screen. It is cut to the history length (99 becomes 4)
// and grows with each stored row, so the reader keeps seeing the same text: offset 2 becomes 3
// after one scroll. At capacity the oldest rows vanish, so it stops at 6.
TEST(Grid, HistoryViewFollowsItsRows) {
  Grid g = make(4, 4, 6);
  g.scroll_up(4);
  g.set_scrollback_offset(99);
  EXPECT_EQ(g.scrollback_offset, 4u);
  g.set_scrollback_offset(2);
  g.scroll_up(1);
  EXPECT_EQ(g.scrollback_offset, 3u);
  g.scroll_up(3);  // at capacity: still raised, never past the length
  EXPECT_EQ(g.scrollback.size(), 6u);
  EXPECT_EQ(g.scrollback_offset, 6u);
  g.scroll_up(1);
  EXPECT_EQ(g.scrollback_offset, 6u);
}

// Widening to six columns leaves the stored row at four cells with its flag, so code that reads
// the history can't assume the grid's current width.
TEST(Grid, ScrolledRowsKeepWidthAndWrapped) {
  Grid g = make(3, 4, 10);
  g.rows[0].wrapped = true;
  g.scroll_up(1);
  g.set_size(Size{3, 6});
  ASSERT_EQ(g.scrollback.size(), 1u);
  EXPECT_TRUE(g.scrollback.back().wrapped);
  EXPECT_EQ(g.scrollback.back().cells.size(), 4u);
}

// The view keeps the screen's height: offset 1 shows the last history row and then the top two
// screen rows, and the bottom screen row drops out of sight.
TEST(Grid, VisibleRowsAtAnOffset) {
  Grid g = make(3, 4, 10);
  g.scroll_up(2);  // history "0","1"; screen "2",".","."
  label_rows(g);   // screen "0","1","2"
  g.set_scrollback_offset(1);
  std::string got;
  for (const auto& r : g.visible_rows()) got += label(r) + ",";
  EXPECT_EQ(got, "1,0,1,");
  g.set_scrollback_offset(2);
  got.clear();
  for (const auto& r : g.visible_rows()) got += label(r) + ",";
  EXPECT_EQ(got, "0,1,0,");
  EXPECT_EQ(g.visible_rows().size(), 3u);
  EXPECT_EQ(label(g.visible_rows().nth(2)), "0");
}

// Without a row rule, set_size cuts at the bottom and stores nothing in the history, even though
// there is room for 100 rows. Both the cursor and the saved position are pulled into the new size,
// here to row 19, column 5. The region's bottom was on the last row, so it follows from 19 to 23
// on growth.
TEST(Grid, ShrinkDropsBottomRowsAndGrowAddsBlankOnes) {
  Grid g = make(24, 10, 100);
  g.pos = {22, 9};
  g.saved_pos = {23, 5};
  g.set_size(Size{20, 6});
  EXPECT_EQ(g.rows.size(), 20u);
  EXPECT_EQ(label(g.rows[0]), "0");
  EXPECT_EQ(label(g.rows[19]), "19");
  EXPECT_EQ(g.scrollback.size(), 0u);
  EXPECT_EQ(g.pos, (row::Pos{19, 5}));
  EXPECT_EQ(g.saved_pos, (row::Pos{19, 5}));
  g.set_size(Size{24, 6});
  EXPECT_EQ(label(g.rows[23]), "");
  EXPECT_EQ(g.scroll_bottom, 23);
}

// The main grid's rule, as the views' terminals resize: the cursor's row
// stays with the cursor.
TEST(Grid, MainGridKeepsTheCursorRow) {
  struct Case {
    const char* name;
    std::size_t scrollback_len;
    std::uint16_t cursor_row, new_rows, new_cols;
    const char* top_rows;  // labels of the first three rows after the resize
    const char* history;   // labels of the scrollback, oldest first
    std::uint16_t want_cursor_row;
  };
  // With the cursor on row 22 of 24, shrinking to 20 must lose four rows: row 23 below the cursor
  // is dropped, then rows 0 to 2 leave at the top, and the cursor ends on 22 - 3 = 19. With the
  // cursor on row 5, the 18 rows below it cover the whole loss of 14, so nothing reaches the
  // history.
  for (const Case& c : {
           // Room below the cursor goes first, then rows leave at the top.
           Case{"shrink_near_bottom", 100, 22, 20, 10, "3,4,5", "0,1,2", 19},
           Case{"shrink_with_room_below", 100, 5, 10, 10, "0,1,2", "", 5},
           Case{"shrink_on_bottom_row", 100, 23, 4, 10, "20,21,22", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19", 3},
           // Without scrollback, or past its capacity, the top rows are lost.
           Case{"shrink_without_scrollback", 0, 22, 20, 10, "3,4,5", "", 19},
           Case{"shrink_past_capacity", 2, 22, 20, 10, "3,4,5", "1,2", 19},
           // Narrowing too: rows leaving keep their width.
           Case{"shrink_and_narrow", 100, 23, 22, 3, "2,3,4", "0,1", 21},
       }) {
    for (std::uint16_t turns : {0, 7}) {
      SCOPED_TRACE(::testing::Message() << "turns " << turns);
      Grid g = make(24, 10, c.scrollback_len, turns);
      g.pos = {c.cursor_row, 4};
      g.set_size(Size{c.new_rows, c.new_cols}, grid::RowRule::KeepCursorRow);
      ASSERT_EQ(g.rows.size(), c.new_rows) << c.name;
      EXPECT_EQ(label(g.rows[0]) + "," + label(g.rows[1]) + "," + label(g.rows[2]), c.top_rows) << c.name;
      std::string history;
      for (const auto& r : g.scrollback) {
        history += (history.empty() ? "" : ",") + label(r);
        EXPECT_EQ(r.cells.size(), 10u) << c.name;
      }
      EXPECT_EQ(history, c.history) << c.name;
      EXPECT_EQ(g.pos.row, c.want_cursor_row) << c.name;
      // The cursor's row number may change, but the text under it must still be the row it was on
      // before.
      EXPECT_EQ(label(g.rows[g.pos.row]), std::to_string(c.cursor_row)) << c.name;
      for (const auto& r : g.rows) EXPECT_EQ(r.cells.size(), c.new_cols) << c.name;
    }
  }
}

TEST(Grid, MainGridGivesHistoryBackWhenTheCursorIsOnTheBottomRow) {
  // Cursor on the bottom row: history comes back above, then blank rows.
  Grid g = make(24, 10, 100);
  g.pos = {22, 4};
  g.saved_pos = {22, 3};
  g.rows[1].wrapped = true;
  g.set_size(Size{20, 10}, grid::RowRule::KeepCursorRow);  // history "0,1,2"
  ASSERT_EQ(g.scrollback.size(), 3u);
  EXPECT_EQ(g.restored_pos(), (row::Pos{19, 3}));
  EXPECT_TRUE(g.scrollback[1].wrapped);
  g.set_scrollback_offset(3);
  // Growing from 20 to 25 needs five rows: the three in the history return at the top, moving the
  // cursor from 19 to 22, and two blank rows fill the bottom. The emptied history also forces the
  // view offset from 3 back to 0.
  g.set_size(Size{25, 10}, grid::RowRule::KeepCursorRow);
  EXPECT_TRUE(g.scrollback.empty());
  EXPECT_EQ(g.scrollback_offset, 0u);
  EXPECT_EQ(label(g.rows[0]), "0");
  EXPECT_EQ(label(g.rows[22]), "22");
  EXPECT_EQ(label(g.rows[23]), "");
  EXPECT_EQ(label(g.rows[24]), "");
  EXPECT_EQ(g.pos.row, 22);
  EXPECT_EQ(g.restored_pos(), (row::Pos{22, 3}));  // the saved row is kept as it was
  // Row 1 kept its flag while in the history, but a row that comes back to the screen is unwrapped
  // like the others.
  for (const auto& r : g.rows) EXPECT_FALSE(r.wrapped);

  // Cursor above the bottom row: blank rows below, history stays.
  Grid h = make(24, 10, 100);
  // The scroll stores "0" and "1", so there is history that could come back; with the cursor on
  // row 10 of 24 it must stay put, and the six new rows are blank ones at the bottom.
  h.scroll_up(2);
  h.pos = {10, 0};
  h.set_size(Size{30, 10}, grid::RowRule::KeepCursorRow);
  EXPECT_EQ(h.scrollback.size(), 2u);
  EXPECT_EQ(label(h.rows[0]), "2");
  EXPECT_EQ(h.pos.row, 10);
  EXPECT_EQ(label(h.rows[29]), "");
}

TEST(Grid, ResizeRegionRules) {
  struct Case {
    std::uint16_t top, bottom, new_rows, want_top, want_bottom;
  };
  // A bottom margin past the new end is pulled in (9 becomes 7 in eight rows). If the top no
  // longer fits, as with 5 in five rows, the region resets to the whole screen. A bottom margin on
  // the old last row follows growth, 23 to 29, while one above it, such as 10, stays.
  for (const Case& c : {Case{5, 9, 8, 5, 7}, Case{5, 9, 5, 0, 4}, Case{3, 23, 30, 3, 29},
                        Case{3, 10, 30, 3, 10}}) {
    Grid g = make(24, 4, 0);
    g.scroll_top = c.top;
    g.scroll_bottom = c.bottom;
    g.set_size(Size{c.new_rows, 4});
    EXPECT_EQ(g.scroll_top, c.want_top) << c.top << "," << c.bottom << " to " << c.new_rows;
    EXPECT_EQ(g.scroll_bottom, c.want_bottom) << c.top << "," << c.bottom << " to " << c.new_rows;
  }
}

TEST(Grid, ResizeUnwrapsVisibleRowsOnly) {
  Grid g = make(3, 4, 10);
  for (auto& r : g.rows) r.wrapped = true;
  g.scroll_up(1);
  // The size is unchanged here, yet the call still clears the flags on the screen; the row already
  // in the history keeps its own.
  g.set_size(Size{3, 4});
  for (const auto& r : g.rows) EXPECT_FALSE(r.wrapped);
  EXPECT_TRUE(g.scrollback.back().wrapped);
}

TEST(Grid, UnallocatedGridGetsRowsOnResize) {
  Grid g(Size{2, 2}, 0);
  g.set_size(Size{3, 4});
  ASSERT_EQ(g.rows.size(), 3u);
  EXPECT_EQ(g.rows[2].cells.size(), 4u);
}

struct EraseCase {
  const char* name;
  // The noexcept is part of the pointer's type, so an erase method that loses its noexcept no
  // longer compiles in this table.
  void (Grid::*op)(const Attrs&) noexcept;
  row::Pos pos;
  const char* rows;  // per row: "x" for kept cells, "." for erased, rows joined by "|"
  // The row above the cursor may lie in the history: for row 0 it is the newest scrollback row,
  // and then both flags describe the same row.
  bool above_wrapped, history_wrapped;
};

void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }

class GridErase : public ::testing::TestWithParam<EraseCase> {};

TEST_P(GridErase, ErasesAndUnwraps) {
  const auto& c = GetParam();
  Grid g(Size{3, 3}, 10);
  g.allocate_rows();
  for (auto& r : g.rows) {
    r.mark_all_written();
    for (auto& cell : r.cells) cell.set_text("x", false);
    r.wrapped = true;
  }
  g.scroll_up(1);  // one wrapped row in the scrollback
  // The scroll brought in a blank, unwrapped bottom row, so the screen is filled again; otherwise
  // that row would look erased before the operation ran.
  for (auto& r : g.rows) {
    r.mark_all_written();
    for (auto& cell : r.cells) cell.set_text("x", false);
    r.wrapped = true;
  }
  // Column 3 in a three-column grid is a valid cursor position: the last column has been written
  // and the wrap is still pending.
  g.pos = c.pos;
  Attrs red;
  red.bgcolor = Color::indexed(1);
  (g.*c.op)(red);
  std::string got;
  for (std::size_t i = 0; i < g.rows.size(); ++i) {
    if (i) got += '|';
    for (const auto& cell : g.rows[i].cells) {
      if (cell.has_contents()) {
        got += 'x';
      } else {
        // Erased cells take the background passed in, not the default one.
        EXPECT_EQ(cell.attrs().bgcolor, Color::indexed(1));
        got += '.';
      }
    }
  }
  EXPECT_EQ(got, c.rows);
  const bool above = c.pos.row > 0 ? g.rows[c.pos.row - 1].wrapped : g.scrollback.back().wrapped;
  EXPECT_EQ(above, c.above_wrapped);
  EXPECT_EQ(g.scrollback.back().wrapped, c.history_wrapped);
  EXPECT_EQ(g.pos, c.pos);  // erasing never moves the cursor
}

// Clearing a row from column 0 forwards, or as a whole, unwraps the row above, since its text no
// longer continues; for row 0 that reaches into the scrollback. Starting at column 1 keeps that
// flag. With a pending wrap, "all_forward_pending" erases nothing on the cursor's row, only the
// rows below, while "row_backward_pending" blanks the full row but leaves the flag above set.
INSTANTIATE_TEST_SUITE_P(
    Cases, GridErase,
    ::testing::Values(
        EraseCase{"all_forward_mid", &Grid::erase_all_forward, {1, 1}, "xxx|x..|...", true, true},
        EraseCase{"all_forward_col0", &Grid::erase_all_forward, {1, 0}, "xxx|...|...", false, true},
        EraseCase{"all_forward_pending", &Grid::erase_all_forward, {1, 3}, "xxx|xxx|...", true,
                  true},
        EraseCase{"all_backward", &Grid::erase_all_backward, {1, 1}, "...|..x|xxx", false, false},
        EraseCase{"all_backward_row0", &Grid::erase_all_backward, {0, 0}, ".xx|xxx|xxx", false,
                  false},
        EraseCase{"all", &Grid::erase_all, {2, 2}, "...|...|...", false, false},
        EraseCase{"row_forward_row0_col0", &Grid::erase_row_forward, {0, 0}, "...|xxx|xxx", false,
                  false},
        EraseCase{"row_forward_row0_col1", &Grid::erase_row_forward, {0, 1}, "x..|xxx|xxx", true,
                  true},
        EraseCase{"row_backward_pending", &Grid::erase_row_backward, {1, 3}, "xxx|...|xxx", true,
                  true},
        EraseCase{"row", &Grid::erase_row, {1, 1}, "xxx|...|xxx", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace termscreen
