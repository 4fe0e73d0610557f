// Byte input into a screen: the text, cursor, flags and attributes it leaves.
#include <gtest/gtest.h>

#include "termscreen/helpers.hpp"
#include "termscreen/parser.hpp"

namespace termscreen {
namespace {

using attrs::Color;
using parser::Parser;
using testing::cell_at;
using testing::cursor;
using testing::screen_text;

struct ScreenCase {
  const char* name;
  std::uint16_t rows, cols;
  std::string input;
  std::string text;    // rows joined by "|", trailing empty rows cut
  // A column equal to cols means the cursor waits to wrap: abc on three columns leaves 0,3.
  std::string cursor;  // "row,col"
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class Screen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(Screen, TextAndCursor) {
  const auto& c = GetParam();
  Parser p(c.rows, c.cols, 100);
  p.feed(c.input);
  EXPECT_EQ(screen_text(p.screen()), c.text);
  EXPECT_EQ(cursor(p.screen()), c.cursor);
}

// Three bytes in UTF-8 and two columns on the screen.
const std::string kWide = "\xe6\x97\xa5";    // 日
const std::string kAcute = "\xcc\x81";       // combining acute accent
const std::string kE = "e" + kAcute;         // é as two characters

// wrap_below_region_stays: rows 3 to 6 are the region and the cursor is on row 10, so after abcd
// the wrap returns to column 0 of the same row and efg overwrites abc, giving efgd.
// combining_at_col0_of_wrapped_row: the accent has no cell to its left, but row 0 wrapped into
// this one, so it joins b; after a line break it is dropped. lone_combining_gets_space: the cursor
// stepped over an empty cell, which gets a space to carry the accent. Overwriting half of a wide
// character blanks the other half.
INSTANTIATE_TEST_SUITE_P(
    Text, Screen,
    ::testing::Values(
        ScreenCase{"two_letters", 2, 3, "ab", "ab", "0,2"}, ScreenCase{"pending_wrap", 2, 3, "abc", "abc", "0,3"},
        ScreenCase{"wraps", 2, 3, "abcd", "abc|d", "1,1"}, ScreenCase{"wide", 2, 4, kWide + "x", kWide + "x", "0,3"},
        ScreenCase{"wide_at_last_column_wraps_first", 2, 3, "ab" + kWide, "ab|" + kWide, "1,2"},
        ScreenCase{"wrap_scrolls_full_screen", 2, 2, "abcde", "cd|e", "1,1"},
        ScreenCase{"wrap_below_region_stays", 10, 4, "\x1b[3;6r\x1b[10;1Habcdefg", "|||||||||efgd", "9,3"},
        ScreenCase{"narrow_over_second_half_of_wide", 1, 4, kWide + "\bx", " x", "0,2"},
        ScreenCase{"narrow_over_first_half_of_wide", 1, 4, kWide + "\r" + "x", "x", "0,1"},
        ScreenCase{"combining_joins", 1, 4, kE + "x", kE + "x", "0,2"},
        ScreenCase{"combining_after_wide", 1, 4, kWide + kAcute, kWide + kAcute, "0,2"},
        ScreenCase{"combining_at_col0_of_wrapped_row", 2, 2, "abc\r" + kAcute, "a" + std::string("b") + kAcute + "|c",
                   "1,0"},
        ScreenCase{"combining_at_col0_unwrapped_dropped", 2, 2, "a\r\n" + kAcute, "a", "1,0"},
        ScreenCase{"lone_combining_gets_space", 1, 4, " \x1b[C" + std::string("\x1b[D") + "\x1b[C" + kAcute,
                   "  " + kAcute, "0,2"},
        ScreenCase{"replacement_char_ignored", 1, 4,
                   "a\xef\xbf\xbd\xff"
                   "b",
                   "ab", "0,2"},
        ScreenCase{"c1_code_point_ignored", 1, 4,
                   "a\xc2\x85"
                   "b",
                   "ab", "0,2"},
        ScreenCase{"wide_on_one_column_dropped", 2, 1, kWide + "a", "a", "0,1"},
        ScreenCase{"wide_exact_fit", 1, 2, kWide, kWide, "0,2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tab stops are eight columns apart and the last column is the limit: from column 5 a tab goes to
// 8, from 77 to 79, and from the waiting position of an 8-column row back to 7, where x replaces
// the last digit. A backspace from the waiting position also lands on the last column. In
// reverse_index_region_top the region is rows 2 and 3: the scroll blanks row 2, moves b down over
// c, and leaves a and d alone.
INSTANTIATE_TEST_SUITE_P(
    Controls, Screen,
    ::testing::Values(ScreenCase{"bs_at_col0", 1, 4, "\b\bx", "x", "0,1"},
                      ScreenCase{"bs_from_pending_wrap", 1, 3, "abc\bx", "abx", "0,3"},
                      ScreenCase{"ht", 1, 80, "12345\t", "12345", "0,8"},
                      ScreenCase{"ht_near_end", 1, 80, "\x1b[78G\t", "", "0,79"},
                      ScreenCase{"ht_from_pending", 1, 8, "12345678\tx", "1234567x", "0,8"},
                      ScreenCase{"lf_keeps_column", 3, 5, "ab\ncd", "ab|  cd", "1,4"},
                      ScreenCase{"vt_ff_index", 3, 5,
                                 "a\x0b"
                                 "b\x0c"
                                 "c",
                                 "a| b|  c", "2,3"},
                      ScreenCase{"lf_bottom_scrolls", 2, 3, "a\r\nb\r\nc", "b|c", "1,1"},
                      ScreenCase{"lf_below_region_no_scroll", 4, 3, "\x1b[1;2r\x1b[4;1Ha\nb", "|||ab", "3,2"},
                      ScreenCase{"bel_ignored", 1, 3,
                                 "a\x07"
                                 "b",
                                 "ab", "0,2"},
                      ScreenCase{"ris_resets", 3, 5,
                                 "abc\x1b[?1049h\x1b"
                                 "c",
                                 "", "0,0"},
                      ScreenCase{"save_restore", 2, 5,
                                 "ab\x1b"
                                 "7\r\ncd\x1b"
                                 "8x",
                                 "abx|cd", "0,3"},
                      ScreenCase{"reverse_index_top_scrolls", 3, 3, "a\r\nb\x1b[H\x1bMx", "x|a|b", "0,1"},
                      ScreenCase{"reverse_index_middle_moves", 3, 3, "a\r\nb\x1bMx", "ax|b", "0,2"},
                      ScreenCase{"reverse_index_region_top", 4, 3, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[2;1H\x1bM", "a||b|d",
                                 "1,0"},
                      ScreenCase{"esc_charset_ignored", 1, 4, "\x1b(0q", "q", "0,1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sequences count rows from 1, the expected cursors from 0. In cup_origin_mode the region starts
// at row 4, so row 5 within it is 3 + 4 = 7; larger rows stop at 8, its end. Up and down moves
// stop at a margin when they start inside the region, and run on to the screen edge when they
// start outside, heading towards it. Line inserts shift rows from the cursor to the region's end,
// so il_above_region loses 8 and keeps 9. Below the region, dl_below_region just empties the
// cursor's row. Inserting at the second half of a wide character puts the blank after it.
INSTANTIATE_TEST_SUITE_P(
    Csi, Screen,
    ::testing::Values(
        ScreenCase{"cuu_zero_is_one", 3, 3, "\x1b[3;1H\x1b[0A\x1b[A", "", "0,0"},
        ScreenCase{"cuf_max", 1, 80, "\x1b[65535C", "", "0,79"}, ScreenCase{"cub", 1, 10, "\x1b[5G\x1b[2D", "", "0,2"},
        ScreenCase{"cub_from_pending", 1, 3, "abc\x1b[Dx", "abx", "0,3"},
        ScreenCase{"cuu_stops_at_region_top", 10, 3, "\x1b[3;8r\x1b[5;1H\x1b[9A", "", "2,0"},
        ScreenCase{"cuu_from_below_region_passes", 10, 3, "\x1b[3;5r\x1b[9;1H\x1b[20A", "", "0,0"},
        ScreenCase{"cud_from_above_region_passes", 10, 3, "\x1b[3;5r\x1b[1;1H\x1b[20B", "", "9,0"},
        ScreenCase{"cud_in_region_stops", 10, 3, "\x1b[3;5r\x1b[4;1H\x1b[20B", "", "4,0"},
        ScreenCase{"cnl_cpl", 5, 5, "ab\x1b[2Ecd\x1b[F", "ab||cd", "1,0"},
        ScreenCase{"cha", 1, 10, "\x1b[4Gx\x1b[99Gy", "   x     y", "0,10"},
        ScreenCase{"cup_origin_mode", 10, 20, "\x1b[4;9r\x1b[?6h\x1b[5;10H", "", "7,9"},
        ScreenCase{"cup_origin_mode_limits", 10, 20, "\x1b[4;9r\x1b[?6h\x1b[99;99H", "", "8,19"},
        ScreenCase{"cup_limits", 3, 3, "\x1b[99;99H", "", "2,2"},
        ScreenCase{"vpa_ignores_origin", 10, 20, "\x1b[4;9r\x1b[?6h\x1b[1d", "", "0,0"},
        ScreenCase{"origin_mode_reset_homes", 10, 20, "\x1b[4;9r\x1b[?6h\x1b[?6l", "", "0,0"},
        ScreenCase{"decstbm_refused", 10, 20, "\x1b[3;3H\x1b[5;5r", "", "0,0"},
        ScreenCase{"decstbm_clamped", 24, 20, "\x1b[3;100r", "", "2,0"},
        ScreenCase{"ed0", 3, 3, "abcdefghi\x1b[2;2H\x1b[J", "abc|d", "1,1"},
        ScreenCase{"ed1", 3, 3, "abcdefghi\x1b[2;2H\x1b[1J", "|  f|ghi", "1,1"},
        ScreenCase{"ed2", 3, 3, "abcdefghi\x1b[2J", "", "2,3"},
        ScreenCase{"ed3_ignored", 3, 3, "abcdefghi\x1b[3J", "abc|def|ghi", "2,3"},
        ScreenCase{"selective_ed", 3, 3, "abcdefghi\x1b[2;2H\x1b[?J", "abc|d", "1,1"},
        ScreenCase{"el0", 1, 5, "abcde\x1b[3G\x1b[K", "ab", "0,2"},
        ScreenCase{"el1", 1, 5, "abcde\x1b[3G\x1b[1K", "   de", "0,2"},
        ScreenCase{"el2", 1, 5, "abcde\x1b[3G\x1b[2K", "", "0,2"},
        ScreenCase{"el_at_pending_erases_nothing", 1, 3, "abc\x1b[K", "abc", "0,3"},
        ScreenCase{"selective_el", 1, 5, "abcde\x1b[3G\x1b[?1K", "   de", "0,2"},
        ScreenCase{"ich", 1, 6, "abcdef\x1b[2G\x1b[2@", "a  bcd", "0,1"},
        ScreenCase{"ich_huge", 1, 6, "abcdef\x1b[2G\x1b[65535@", "a", "0,1"},
        ScreenCase{"ich_on_second_half_of_wide", 1, 6, "a" + kWide + "bc\x1b[3G\x1b[@", "a" + kWide + " bc", "0,2"},
        ScreenCase{"ich_pushes_wide_out", 1, 4, "ab" + kWide + "\x1b[1G\x1b[@", " ab", "0,0"},
        ScreenCase{"dch", 1, 6, "abcdef\x1b[2G\x1b[2P", "adef", "0,1"},
        ScreenCase{"dch_huge", 1, 6, "abcdef\x1b[2G\x1b[65535P", "a", "0,1"},
        ScreenCase{"dch_second_half_of_wide", 1, 6, "a" + kWide + "bc\x1b[3G\x1b[P", "a bc", "0,2"},
        ScreenCase{"ech", 1, 6, "abcdef\x1b[2G\x1b[3X", "a   ef", "0,1"},
        ScreenCase{"ech_at_pending_nothing", 1, 3, "abc\x1b[5X", "abc", "0,3"},
        ScreenCase{"il", 4, 2, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[L", "a||b|c", "1,0"},
        ScreenCase{"il_huge", 4, 2, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[65535L", "a", "1,0"},
        ScreenCase{"il_above_region", 10, 2, "0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\x1b[4;9r\x1b[2;1H\x1b[L",
                   "0||1|2|3|4|5|6|7|9", "1,0"},
        ScreenCase{"dl", 4, 2, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[M", "a|c|d", "1,0"},
        ScreenCase{"dl_below_region", 12, 2,
                   "0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\nA\r\nB\x1b[4;9r\x1b[11;1H\x1b[M",
                   "0|1|2|3|4|5|6|7|8||A|B", "10,0"},
        ScreenCase{"su_sd", 3, 2, "a\r\nb\r\nc\x1b[S", "b|c", "2,1"},
        ScreenCase{"sd", 3, 2, "a\r\nb\r\nc\x1b[2T", "||a", "2,1"},
        ScreenCase{"unknown_and_private_ignored", 2, 4, "ab\x1b[>1J\x1b[=2J\x1b[1$J\x1b[5n\x1b[s\x1b[8;50;50t", "ab",
                   "0,2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Mode 47 keeps the alternate grid and its cursor between visits, so AB is still there on return.
// Mode 1049 empties that grid and homes its cursor on entry, and leaving it brings back the main
// text with its cursor at 0,2.
INSTANTIATE_TEST_SUITE_P(
    Modes, Screen,
    ::testing::Values(ScreenCase{"alt_screen_1049", 3, 4, "main\x1b[?1049hALT", "ALT", "0,3"},
                      ScreenCase{"alt_screen_1049_back", 3, 4, "ma\x1b[?1049hALT\x1b[?1049l", "ma", "0,2"},
                      ScreenCase{"alt_screen_47_keeps", 3, 4, "ma\x1b[?47hAB\x1b[?47l\x1b[?47h", "AB", "0,2"},
                      ScreenCase{"alt_screen_1049_clears", 3, 4, "ma\x1b[?47hAB\x1b[?47l\x1b[?1049h", "", "0,0"},
                      ScreenCase{"sub_params_skip_modes", 3, 4, "\x1b[?1049:1h", "", "0,0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns a new parser, so assigning the result to p starts the next check on an untouched screen
// with room for 100 scrollback rows.
Parser fed(std::uint16_t rows, std::uint16_t cols, std::string_view input) {
  Parser p(rows, cols, 100);
  p.feed(input);
  return p;
}

TEST(Screen, WrappedFlags) {
  // The row becomes wrapped only when its last cell had contents.
  auto p = fed(3, 3, "abcd");
  EXPECT_TRUE(p.screen().grid.rows[0].wrapped);
  p = fed(3, 3, "ab" + kWide);
  // The wide character does not fit in the third column, so it moves down and leaves that cell
  // empty; the row is not marked.
  EXPECT_FALSE(p.screen().grid.rows[0].wrapped);
  p = fed(3, 4, "ab" + kWide + "x");
  EXPECT_TRUE(p.screen().grid.rows[0].wrapped);  // last cell was a continuation
  // Bottom row of the screen: the row that scrolled up is marked.
  p = fed(2, 2, "ab\r\ncde");
  // The wrap also scrolls the screen by one, so the marked row cd is found at index 0 instead of
  // 1.
  EXPECT_TRUE(p.screen().grid.rows[0].wrapped);
  EXPECT_EQ(screen_text(p.screen()), "cd|e");
  // Below the region, the cursor stays on its row, which is not wrapped.
  p = fed(4, 2, "\x1b[1;2r\x1b[4;1Habc");
  EXPECT_FALSE(p.screen().grid.rows[3].wrapped);
  // DCH at the pending-wrap column removes nothing but unwraps.
  p = fed(2, 3, "abcd\x1b[A\x1b[3G\x1b[C");
  // Moving back to row 0 leaves the flag as it was; the last C has no column left to go to.
  EXPECT_TRUE(p.screen().grid.rows[0].wrapped);
  // x fills the last cell and leaves the cursor waiting, so the delete has no cell under it and
  // shows its effect on the flag alone.
  p.feed("x\x1b[P");
  EXPECT_EQ(testing::row_text(p.screen().grid.rows[0]), "abx");
  EXPECT_FALSE(p.screen().grid.rows[0].wrapped);
}

TEST(Screen, WrapPushesTopRowIntoScrollback) {
  // ab wraps into cd, and the wrap before e scrolls ab off the top. The row has to keep its mark
  // in the scrollback, or the link to the text that follows it would be lost.
  auto p = fed(2, 2, "abcde");
  ASSERT_EQ(p.screen().grid.scrollback.size(), 1u);
  EXPECT_EQ(testing::row_text(p.screen().grid.scrollback.back()), "ab");
  EXPECT_TRUE(p.screen().grid.scrollback.back().wrapped);
}

TEST(Screen, JoinLimit) {
  std::string s = "a";
  for (int i = 0; i < 12; ++i) s += kAcute;  // 1 + 24 bytes offered
  auto p = fed(1, 4, s);
  const auto& c = cell_at(p.screen(), 0, 0);
  // After eight accents the cell holds 1 + 16 = 17 bytes, so a ninth still joins and makes 19; the
  // last three are dropped. The limit is tested before the join, so a cell needs room for more
  // than 17 bytes.
  EXPECT_EQ(c.text_len(), 19u);  // joined while at most 17 bytes were held
  EXPECT_EQ(cursor(p.screen()), "0,1");
}

TEST(Screen, WideCharacterCells) {
  auto p = fed(1, 4, "a" + kWide);
  EXPECT_TRUE(cell_at(p.screen(), 0, 1).is_wide());
  EXPECT_TRUE(cell_at(p.screen(), 0, 2).is_wide_continuation());
  EXPECT_TRUE(cell_at(p.screen(), 0, 2).attrs().is_default_look());
  // A narrow character over the first half leaves a space in the current
  // attributes in the second half.
  p.feed("\x1b[2G\x1b[41mx");
  EXPECT_EQ(cell_at(p.screen(), 0, 2).contents(), " ");
  EXPECT_EQ(cell_at(p.screen(), 0, 2).attrs().bgcolor, Color::indexed(1));
  // Over the second half, the first half is emptied in the current colours.
  p = fed(1, 4, kWide + "\x1b[42m\bx");
  EXPECT_FALSE(cell_at(p.screen(), 0, 0).has_contents());
  EXPECT_EQ(cell_at(p.screen(), 0, 0).attrs().bgcolor, Color::indexed(2));
}

struct SgrCase {
  const char* name;
  std::string input;
  attrs::Attrs want;
};

void PrintTo(const SgrCase& c, std::ostream* os) { *os << c.name; }

attrs::Attrs make_attrs(Color fg, Color bg, std::uint8_t mode) {
  attrs::Attrs a;
  a.fgcolor = fg;
  a.bgcolor = bg;
  a.mode = mode;
  return a;
}

constexpr Color D{};
// Two values of the mode field. bold_then_dim expects 2 alone, so dim replaces bold instead of
// adding to it.
constexpr std::uint8_t kBold = 1, kDim = 2;

class Sgr : public ::testing::TestWithParam<SgrCase> {};

TEST_P(Sgr, SetsAttributes) {
  const auto& c = GetParam();
  auto p = fed(2, 10, c.input);
  const auto& got = p.screen().attrs;
  EXPECT_EQ(got.fgcolor, c.want.fgcolor);
  EXPECT_EQ(got.bgcolor, c.want.bgcolor);
  // Widened to int because googletest prints a std::uint8_t as a character.
  EXPECT_EQ(int{got.mode}, int{c.want.mode});
}

// A bad colour ends the whole sequence, and what was set before it stays: 1;38;5;300;4 leaves bold
// and the 4 is not applied. The same goes for an unknown kind, a missing component, and a
// component over 255 in the colon form. A colon group of another shape is merely skipped:
// 38:2::10:20:30 has an extra empty field, so no colour is set, yet the 4 after it underlines. 4:3
// is skipped too and does not underline. 22 clears both bold and dim.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sgr,
    ::testing::Values(
        SgrCase{"basic", "\x1b[31;42;1;3;4;7m",
                make_attrs(Color::indexed(1), Color::indexed(2),
                           kBold | attrs::kItalic | attrs::kUnderline | attrs::kInverse)},
        SgrCase{"bright", "\x1b[91;107m", make_attrs(Color::indexed(9), Color::indexed(15), 0)},
        SgrCase{"reset", "\x1b[31;1m\x1b[m", make_attrs(D, D, 0)},
        SgrCase{"reset_0", "\x1b[31;1m\x1b[0m", make_attrs(D, D, 0)},
        SgrCase{"off", "\x1b[1;3;4;7;31;41m\x1b[22;23;24;27;39;49m", make_attrs(D, D, 0)},
        SgrCase{"bold_then_dim", "\x1b[1;2m", make_attrs(D, D, kDim)},
        SgrCase{"dim_then_normal", "\x1b[2;22m", make_attrs(D, D, 0)},
        SgrCase{"indexed_256", "\x1b[38;5;200;48;5;17m",
                make_attrs(Color::indexed(200), Color::indexed(17), 0)},
        SgrCase{"rgb", "\x1b[38;2;10;20;30m", make_attrs(Color::rgb(10, 20, 30), D, 0)},
        SgrCase{"rgb_colon", "\x1b[38:2:10:20:30m", make_attrs(Color::rgb(10, 20, 30), D, 0)},
        SgrCase{"indexed_colon", "\x1b[48:5:9m", make_attrs(D, Color::indexed(9), 0)},
        SgrCase{"colour_space_skipped", "\x1b[38:2::10:20:30;4m", make_attrs(D, D, attrs::kUnderline)},
        SgrCase{"bad_index_stops", "\x1b[1;38;5;300;4m", make_attrs(D, D, kBold)},
        SgrCase{"bad_kind_stops", "\x1b[1;38;3;4m", make_attrs(D, D, kBold)},
        SgrCase{"missing_component_stops", "\x1b[4;48;2;1;2m", make_attrs(D, D, attrs::kUnderline)},
        SgrCase{"colon_bad_component_stops", "\x1b[1;38:2:1:2:300;4m", make_attrs(D, D, kBold)},
        SgrCase{"other_groups_skipped", "\x1b[4:3;5;9;31m", make_attrs(Color::indexed(1), D, 0)},
        SgrCase{"private_is_not_sgr", "\x1b[>4;1m", make_attrs(D, D, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Screen, ErasedCellsTakeCurrentColoursNotLink) {
  // X empties cells 2 and 3. Cell 2 must take blue and bold from the current attributes but not
  // the link, or blank space would become part of it; cell 1 still holds b and keeps the link.
  auto p = fed(1, 6, "\x1b]8;;http://x\x1b\\\x1b[44;1mabcdef\x1b[3G\x1b[2X");
  const auto& c = cell_at(p.screen(), 0, 2);
  EXPECT_FALSE(c.has_contents());
  EXPECT_EQ(c.attrs().bgcolor, Color::indexed(4));
  EXPECT_EQ(int{c.attrs().mode}, 1);
  EXPECT_EQ(int{c.attrs().link}, 0);
  EXPECT_EQ(int{cell_at(p.screen(), 0, 1).attrs().link}, 1);
}

TEST(Screen, InsertedCellsAreDefault) {
  // Red is current throughout. @ shifts the text right and opens cell 0; P at column 4 shifts the
  // rest left and brings a new cell in at 5. Unlike erased cells, these do not take the current
  // colours.
  auto p = fed(1, 6, "\x1b[41mabc\x1b[1G\x1b[@\x1b[5G\x1b[P");
  EXPECT_TRUE(cell_at(p.screen(), 0, 0).is_default());
  EXPECT_TRUE(cell_at(p.screen(), 0, 5).is_default());
}

TEST(Screen, SaveRestoreKeepsCurrentLink) {
  // The link is opened after the save. If the restore also brought back the saved link state, x
  // would be printed without a link.
  auto p = fed(1, 10, "\x1b[31m\x1b" "7\x1b[32m\x1b]8;;http://a\x07\x1b" "8x");
  EXPECT_EQ(p.screen().attrs.fgcolor, Color::indexed(1));
  EXPECT_EQ(int{cell_at(p.screen(), 0, 0).attrs().link}, 1);
}

TEST(Screen, Mode1049RestoresCursorAndColoursButKeepsLink) {
  // Leaving mode 1049 restores what entering it saved: the cursor after ab, and red. Green and the
  // move to row 3 are undone, while the link opened on the alternate screen stays current.
  auto p = fed(4, 10, "ab\x1b[31m\x1b[?1049h\x1b[32m\x1b[3;3H\x1b]8;;http://a\x07\x1b[?1049l");
  EXPECT_EQ(cursor(p.screen()), "0,2");
  EXPECT_EQ(p.screen().attrs.fgcolor, Color::indexed(1));
  EXPECT_EQ(int{p.screen().attrs.link}, 1);
  EXPECT_FALSE(p.screen().mode(screen::ALTERNATE_SCREEN));
}

TEST(Screen, ModesAndMouse) {
  using screen::MouseEncoding;
  using screen::MouseMode;
  // 25 adds no bit when set, because the mode kept is the hidden cursor; 25l sets HIDE_CURSOR
  // below.
  auto p = fed(2, 2, "\x1b[?1;25;2004h\x1b=");
  EXPECT_EQ(p.screen().modes, screen::APPLICATION_CURSOR | screen::BRACKETED_PASTE |
                                  screen::APPLICATION_KEYPAD);
  p.feed("\x1b[?25l\x1b>\x1b[?1l");
  EXPECT_EQ(p.screen().modes, screen::HIDE_CURSOR | screen::BRACKETED_PASTE);
  // A reset counts just for the mode in force: 1000l leaves 1002 on, and 1002l turns it off. The
  // encodings follow the same rule, so 1005l further down does not undo 1006.
  p.feed("\x1b[?1002h\x1b[?1000l");
  EXPECT_EQ(p.screen().mouse_protocol_mode, MouseMode::ButtonEvent);
  p.feed("\x1b[?1002l");
  EXPECT_EQ(p.screen().mouse_protocol_mode, MouseMode::Off);
  p.feed("\x1b[?9h\x1b[?1003h\x1b[?1006h\x1b[?1005l");
  EXPECT_EQ(p.screen().mouse_protocol_mode, MouseMode::AnyEvent);
  EXPECT_EQ(p.screen().mouse_protocol_encoding, MouseEncoding::Sgr);
  p.feed("\x1b[?1006l\x1b[?1005h");
  EXPECT_EQ(p.screen().mouse_protocol_encoding, MouseEncoding::Utf8);
  p.feed("\x1b[?7l\x1b[?2026h\x1b[?1004h");  // not kept; lines still wrap
  p.feed("\x1b[Habc");
  EXPECT_EQ(screen_text(p.screen()), "ab|c");
  p.feed("\x1b" "c");
  EXPECT_EQ(p.screen().modes, 0);
  EXPECT_EQ(p.screen().mouse_protocol_mode, MouseMode::Off);
}

TEST(Screen, RisEmptiesScrollbackLinksAndAlternateScreen) {
  // Two of the line feeds scroll a and b into the scrollback. It belongs to the main grid, so it
  // can be read through grid even while the alternate screen is shown.
  auto p = fed(2, 4, "\x1b]8;;http://a\x07" "a\r\nb\r\nc\r\n\x1b[?1049h");
  EXPECT_FALSE(p.screen().grid.scrollback.empty());
  p.feed("\x1b" "c");
  EXPECT_TRUE(p.screen().grid.scrollback.empty());
  EXPECT_EQ(p.screen().links.slot_count(), 0u);
  EXPECT_FALSE(p.screen().link_seen);
  EXPECT_FALSE(p.screen().mode(screen::ALTERNATE_SCREEN));
  // The alternate grid is left without rows, whereas the scrollback limit from the constructor
  // survives the reset.
  EXPECT_TRUE(p.screen().alternate_grid.rows.empty());
  EXPECT_EQ(p.screen().grid.scrollback_len, 100u);
}

TEST(Screen, ResizeBothGridsAndClampToOne) {
  Parser p(0, 0, 10);
  // Zero rows or columns are raised to 1, so the cursor has a cell to stand on.
  EXPECT_EQ(p.screen().size(), (grid::Size{1, 1}));
  p.feed("abc");
  p.set_size(3, 5);
  EXPECT_EQ(p.screen().alternate_grid.rows.size(), 3u);
  p.feed("\x1b[?1049h\x1b[3;5Hx");
  // x left the cursor waiting at 2,5. The new size is 2 rows by 1 column, the 0 being raised to 1,
  // so the cursor has to be brought inside, to row 1 and column 0.
  p.set_size(2, 0);
  EXPECT_EQ(p.screen().size(), (grid::Size{2, 1}));
  EXPECT_EQ(p.screen().alternate_grid.size, (grid::Size{2, 1}));
  EXPECT_EQ(cursor(p.screen()), "1,0");
}

}  // namespace
}  // namespace termscreen
