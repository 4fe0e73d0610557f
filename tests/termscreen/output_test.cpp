// Screen output: the exact escape bytes, and that they rebuild the screen.
#include <gtest/gtest.h>

#include <random>

#include "termscreen/helpers.hpp"
#include "termscreen/parser.hpp"
#include "termscreen/term.hpp"

namespace termscreen {
namespace {

using parser::Parser;
using testing::describe;
using testing::snapshot;

std::string contents(const Parser& p) {
  std::string out;
  p.screen().write_contents_formatted(out);
  return out;
}

std::string input_modes(const Parser& p) {
  std::string out;
  p.screen().write_input_mode_formatted(out);
  return out;
}

// Prefix of a snapshot with a visible cursor and no link seen. The attribute reset has to come
// before the erase, because erased cells take the current colours: a receiver left on a red
// background would be cleared to red.
const std::string kHead = "\x1b[?25h\x1b[m\x1b[H\x1b[J";
// The prefix once an OSC 8 has been fed, even one that merely closes a link (the link_seen case).
// The empty link ends one the receiver may still have open, so redrawn text does not join it.
const std::string kHeadLink = "\x1b[?25h\x1b]8;;\x1b\\\x1b[m\x1b[H\x1b[J";

struct OutputCase {
  const char* name;
  std::uint16_t rows, cols;
  std::string input;
  std::string want;  // the screen output
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class Output : public ::testing::TestWithParam<OutputCase> {};

TEST_P(Output, ExactBytes) {
  const auto& c = GetParam();
  Parser p(c.rows, c.cols, 100);
  p.feed(c.input);
  EXPECT_EQ(contents(p), c.want);
}

// Two traces. red_erase_mid_row: X does not move the cursor, so after erasing three red cells from
// column 3 the output needs 3C before fgh. wrap_into_blank_row: a space printed after ab forces
// the wrap that marks row 0, then backspace and X empty that cell again and C steps over it to d.
// In modes_off bold replaces dim directly, so no 22 is written. Case names become test names, so
// they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Output,
    ::testing::Values(
        OutputCase{"empty", 24, 80, "", kHead},
        OutputCase{"hidden_cursor", 24, 80, "\x1b[?25l", "\x1b[?25l\x1b[m\x1b[H\x1b[J"},
        OutputCase{"link_seen", 24, 80, "\x1b]8;;\x1b\\", kHeadLink},
        OutputCase{"two_rows", 3, 10, "ab\r\ncd", kHead + "ab\r\ncd"},
        OutputCase{"wrapped_row_needs_no_move", 3, 2, "abcd", kHead + "abcd"},
        OutputCase{"cursor_moves", 3, 10, "ab\r\ncd\x1b[1;5H", kHead + "ab\r\ncd\x1b[1;5H"},
        OutputCase{"cursor_right", 3, 10, "ab\x1b[6G", kHead + "ab\x1b[3C"},
        OutputCase{"gap_in_row", 3, 10, "a\x1b[3Gb", kHead + "a\x1b[Cb"},
        OutputCase{"red_erase_mid_row", 2, 10, "abcdefgh\x1b[3G\x1b[41m\x1b[3X\x1b[m\x1b[1;1H",
                   kHead + "ab\x1b[41m\x1b[3X\x1b[3C\x1b[mfgh\x1b[H"},
        OutputCase{"red_erase_row_end", 2, 10, "abcdefgh\x1b[8G\x1b[41m\x1b[K\x1b[m\x1b[1;1H",
                   kHead + "abcdefg\x1b[41m\x1b[K\x1b[H\x1b[m"},
        OutputCase{"pending_wrap_rebuilt_by_rewriting", 3, 3, "abc\x1b[3;1Hx\x1b[1;3Hc",
                   kHead + "abc\x1b[3;1Hx\x1b[1;3Hc"},
        OutputCase{"bold_red_then_default", 2, 10, "a\x1b[31;1mb\x1b[mc", kHead + "a\x1b[31;1mb\x1b[mc"},
        OutputCase{"colours", 2, 10, "\x1b[91;48;5;200mx\x1b[38;2;1;2;3;49my",
                   kHead + "\x1b[91;48;5;200mx\x1b[38;2;1;2;3;49my"},
        OutputCase{"attrs_left_on", 2, 10, "\x1b[3;4;7mx", kHead + "\x1b[3;4;7mx"},
        OutputCase{"modes_off", 2, 10, "\x1b[3;4;7;2mx\x1b[23;24;27;22;1my", kHead + "\x1b[2;3;4;7mx\x1b[1;23;24;27my"},
        OutputCase{"link_open_and_closed", 2, 20, "\x1b]8;id=1;http://a\x1b\\ab\x1b]8;;\x1b\\c",
                   kHeadLink + "\x1b]8;id=1;http://a\x1b\\ab\x1b]8;;\x1b\\c"},
        OutputCase{"link_open_at_end", 2, 20,
                   "\x1b]8;;http://a\x07"
                   "ab",
                   kHeadLink + "\x1b]8;;http://a\x1b\\ab"},
        OutputCase{"link_open_at_end_no_text", 2, 20, "\x1b]8;;http://a\x07", kHeadLink + "\x1b]8;;http://a\x1b\\"},
        OutputCase{"wide", 2, 10,
                   "a\xe6\x97\xa5"
                   "b",
                   kHead + "a\xe6\x97\xa5"
                           "b"},
        // Row 1 starts blank although row 0 wrapped into it.
        OutputCase{"wrap_into_blank_row", 3, 2, "abcd\x1b[2;1H\x1b[X\x1b[3;1H", kHead + "ab \b\x1b[X\x1b[Cd\r\n"},
        OutputCase{"wrap_into_coloured_blank", 3, 2, "abc\x1b[2;1H\x1b[41m\x1b[X\x1b[m\x1b[3;1H",
                   kHead + "ab \b\x1b[41m\x1b[X\r\n\x1b[m"}),
    [](const auto& info) { return std::string(info.param.name); });

// A cursor waiting to wrap stands one past the last column. Cursor moves stop at the last column,
// so the position is reached by printing there: the snapshot draws the rows first and then
// rewrites that last character.
TEST(Output, PendingWrapCases) {
  // The last cell has contents: it is written again, in its own attributes.
  Parser a(3, 3, 0);
  // Red is still current at the end. The expected tail therefore rewrites c in the cell's own red,
  // goes back to the default look, and then sets the current attributes, which are red again.
  a.feed("abc\x1b[3;1Hx\x1b[1;3H\x1b[31mc");
  EXPECT_EQ(contents(a),
            kHead + "ab\x1b[31mc\x1b[3;1H\x1b[mx\x1b[1;3H\x1b[31mc\x1b[m\x1b[31m");
  // A wide character in the last two columns.
  Parser w(3, 4, 0);
  // The rewrite starts at column 3, the first half of the character; from column 4 it would not
  // fit and would wrap.
  w.feed("ab\xe6\x97\xa5\x1b[3;1Hx\x1b[1;3H\xe6\x97\xa5");
  EXPECT_EQ(contents(w), kHead + "ab\xe6\x97\xa5\x1b[3;1Hx\x1b[1;3H\xe6\x97\xa5");
}

TEST(Output, PendingWrapAfterBlankLastCell) {
  // Reach the pending-wrap column, then empty the last cell with an erase
  // from column 0 of the row above (which keeps the cursor).
  Parser p(3, 3, 0);
  p.feed("abc\r\nxyz");  // cursor (1,3), waiting
  // The saved cursor includes the waiting position, so ESC 8 brings it back after z is erased from
  // column 3. The literals are split because a hex escape takes in the hex digits that follow it.
  p.feed("\x1b" "7\x1b[2;3H\x1b[X\x1b" "8");
  ASSERT_EQ(testing::cursor(p.screen()), "1,3");
  // No character is left at the end of row 1 to rewrite. Rewriting c in the row above leaves the
  // cursor waiting at 0,3, and the line feed lowers it to 1,3 with the column kept.
  EXPECT_EQ(contents(p), kHead + "abc\r\nxy\x1b[1;3Hc\n");
  // Nothing above with contents: a space, erased behind a saved cursor.
  Parser q(3, 3, 0);
  // Row 0 is empty here, so a space printed after xy supplies the waiting position. Backspace from
  // there lands on the last column, X empties it, and the restore returns to 1,3.
  q.feed("\r\nxyz\x1b" "7\x1b[2;3H\x1b[X\x1b" "8");
  ASSERT_EQ(testing::cursor(q.screen()), "1,3");
  EXPECT_EQ(contents(q), kHead + "\r\nxy \x1b" "7\b\x1b[X\x1b" "8");
}

TEST(Output, InputModes) {
  Parser p(24, 80, 0);
  EXPECT_EQ(input_modes(p), "\x1b>\x1b[?1l\x1b[?2004l");
  p.feed("\x1b=\x1b[?1h\x1b[?2004h\x1b[?1002h\x1b[?1006h");
  EXPECT_EQ(input_modes(p), "\x1b=\x1b[?1h\x1b[?2004h\x1b[?1002h\x1b[?1006h");
  // One mouse mode and one encoding are held at a time: 9 replaces 1002 and 1005 replaces 1006.
  p.feed("\x1b[?9h\x1b[?1005h");
  EXPECT_EQ(input_modes(p), "\x1b=\x1b[?1h\x1b[?2004h\x1b[?9h\x1b[?1005h");
}

TEST(Output, Writers) {
  auto w = [](const auto& writer) {
    std::string s;
    writer.write_buf(s);
    return s;
  };
  using namespace term;
  EXPECT_EQ(w(MoveTo{0, 0}), "\x1b[H");
  EXPECT_EQ(w(MoveTo{0, 4}), "\x1b[1;5H");
  // A count of 0 must write nothing, since a terminal reads a 0 here as 1. A count of 1 leaves the
  // number out.
  EXPECT_EQ(w(MoveRight{0}), "");
  EXPECT_EQ(w(MoveRight{1}), "\x1b[C");
  EXPECT_EQ(w(MoveRight{12}), "\x1b[12C");
  EXPECT_EQ(w(EraseChar{0}), "");
  EXPECT_EQ(w(EraseChar{1}), "\x1b[X");
  EXPECT_EQ(w(EraseChar{3}), "\x1b[3X");
  EXPECT_EQ(w(MoveFromTo{{2, 7}, {3, 0}}), "\r\n");
  EXPECT_EQ(w(MoveFromTo{{2, 7}, {2, 7}}), "");
  EXPECT_EQ(w(MoveFromTo{{2, 7}, {2, 3}}), "\x1b[3;4H");
  EXPECT_EQ(w(MoveFromTo{{2, 7}, {4, 0}}), "\x1b[5;1H");
  EXPECT_EQ(w(Attrs{}), "");
  // An unset field means no change, whereas a default Color is written out, as 49 for the
  // background below. Indexes 8 to 15 use the bright codes: 9 gives 90 + 1 = 91, and 12 as
  // background gives 100 + 4 = 104.
  EXPECT_EQ(w(Attrs{attrs::Color::indexed(9), attrs::Color::indexed(200)}), "\x1b[91;48;5;200m");
  EXPECT_EQ(w(Attrs{attrs::Color::rgb(1, 2, 3), attrs::Color{}, attrs::Intensity::Normal}),
            "\x1b[38;2;1;2;3;49;22m");
  EXPECT_EQ(w(Attrs{std::nullopt, attrs::Color::indexed(12)}), "\x1b[104m");
  // The first value is the wanted mode, the second the one before it. Off resets the old mode by
  // its own number, a change between two active modes writes just the new one, and equal values
  // write nothing.
  EXPECT_EQ(w(MouseProtocolMode{MouseMode::Off, MouseMode::AnyEvent}), "\x1b[?1003l");
  EXPECT_EQ(w(MouseProtocolMode{MouseMode::Normal, MouseMode::X10}), "\x1b[?1000h");
  EXPECT_EQ(w(MouseProtocolMode{MouseMode::Normal, MouseMode::Normal}), "");
  EXPECT_EQ(w(MouseProtocolEncoding{MouseEncoding::Default, MouseEncoding::Sgr}), "\x1b[?1006l");
}

// --- Round trip: the snapshot fed into a fresh screen rebuilds the screen. ---

// What a snapshot carries: everything describe() shows, but not which
// grid is current (the snapshot draws the current grid into a main screen).
std::string carried(const screen::Screen& s) {
  // The modes are cut out as the text between the label, seven characters long, and the next
  // space. This depends on describe() writing them as a decimal number with a space after it.
  std::string d = describe(s, true);
  const auto pos = d.find(" modes ");
  const auto end = d.find(' ', pos + 7);
  const int modes = std::stoi(d.substr(pos + 7, end - pos - 7)) & ~screen::ALTERNATE_SCREEN;
  return d.substr(0, pos + 7) + std::to_string(modes) + d.substr(end);
}

void expect_round_trip(const Parser& p, const std::string& label) {
  const auto& s = p.screen();
  // The copy needs the same size, because the snapshot relies on text wrapping at the same column.
  Parser fresh(s.size().rows, s.size().cols, 0);
  fresh.feed(snapshot(s));
  EXPECT_EQ(carried(fresh.screen()), carried(s)) << label;
  // Written again, the rebuilt screen gives the same bytes.
  if (describe(fresh.screen()) == describe(s)) {
    EXPECT_EQ(snapshot(fresh.screen()), snapshot(s)) << label;
  }
}

struct RoundTripCase {
  const char* name;
  std::uint16_t rows, cols;
  std::string input;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, Rebuilds) {
  const auto& c = GetParam();
  Parser p(c.rows, c.cols, 100);
  p.feed(c.input);
  expect_round_trip(p, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTrip,
    ::testing::Values(
        RoundTripCase{"text", 4, 10, "hello\r\nworld"},
        RoundTripCase{"wraps", 4, 5, "abcdefghijklmnop"},
        RoundTripCase{"colours_and_links",
                      5, 20,
                      "\x1b[1;31mred \x1b[4;38;2;9;8;7mrgb\x1b[m \x1b]8;id=1;http://a\x07link"
                      "\x1b]8;;\x07 \x1b[44m  \x1b[K\r\n\x1b[7mrev\x1b[2Kx\x1b[45m\x1b[3X"},
        RoundTripCase{"wide_and_combining", 3, 5, "a\xe6\x97\xa5" "e\xcc\x81\xe6\x97\xa5xyz"},
        RoundTripCase{"pending_wrap", 3, 3, "abc"},
        RoundTripCase{"pending_wrap_wide", 3, 4, "ab\xe6\x97\xa5"},
        RoundTripCase{"pending_wrap_bottom", 3, 3, "\x1b[3;1Hxyz"},
        RoundTripCase{"blank_row_after_wrap", 4, 3, "abcd\x1b[2;1H\x1b[K\x1b[4;1H"},
        RoundTripCase{"hidden_cursor_and_modes", 3, 3,
                      "\x1b[?25l\x1b[?1h\x1b=\x1b[?2004h\x1b[?1003h\x1b[?1006hab"},
        RoundTripCase{"alternate_screen", 3, 8, "main\x1b[?1049h\x1b[32malt\x1b[2;2H"},
        RoundTripCase{"link_open_at_end", 3, 20, "\x1b]8;;http://x\x07open"},
        RoundTripCase{"current_attrs", 3, 20, "x\x1b[3;35;102m"}),
    [](const auto& info) { return std::string(info.param.name); });

// Random output made of the pieces programs print: text, wide and
// combining characters, colours, links, cursor moves, erases, inserts,
// scrolling and the alternate screen.
std::string random_output(std::mt19937& rng, int pieces) {
  // Pieces are joined without regard to each other, so a sequence may split a wide character,
  // restore a cursor that was not saved, or name rows the screen does not have.
  static const char* const kPieces[] = {
      "a", "bc", "hello ", "\xe6\x97\xa5", "\xcc\x81", "\xf0\x9f\x98\x80", "\r\n", "\r", "\n",
      "\b", "\t", "\x1b[31m", "\x1b[1;42m", "\x1b[m", "\x1b[38;5;200m", "\x1b[48;2;1;2;3m",
      "\x1b[2;4;7m", "\x1b[22;24;27m", "\x1b]8;;http://a\x07", "\x1b]8;id=2;http://b\x07",
      "\x1b]8;;\x07", "\x1b[H", "\x1b[2;3H", "\x1b[5;1H", "\x1b[A", "\x1b[2B", "\x1b[3C",
      "\x1b[D", "\x1b[J", "\x1b[1J", "\x1b[2J", "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[2X",
      "\x1b[@", "\x1b[2P", "\x1b[L", "\x1b[M", "\x1b[S", "\x1b[T", "\x1b[2;4r", "\x1b[r",
      "\x1bM", "\x1b" "7", "\x1b" "8", "\x1b[?25l", "\x1b[?25h", "\x1b[?1049h", "\x1b[?1049l",
      "\x1b[?47h", "\x1b[?47l", "\x1b[?6h", "\x1b[?6l", "\x1b[4G", "\x1b[99G", "\x1b[3d",
      "wxyz12345", "\x1b[E", "\x1b[F"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string s;
  for (int i = 0; i < pieces; ++i) s += kPieces[pick(rng)];
  return s;
}

#ifndef ROUND_SCALE
#define ROUND_SCALE 1
#endif
// Takes the value here because the macro is undefined at the end of the file.
constexpr int kRoundScale = ROUND_SCALE;

TEST(RoundTrip, RandomOutput) {
  // The fixed seed makes a failing round repeatable with the same standard library. Sizes and
  // pieces come from this one generator, so an added or removed draw changes the input of later
  // rounds.
  std::mt19937 rng(12345);
  for (int round = 0; round < 400 * kRoundScale; ++round) {
    // Gives 1 to 6 rows and, below, 1 to 9 columns: small enough that 40 pieces often wrap and
    // scroll, down to a single column where a wide character does not fit.
    const std::uint16_t rows = 1 + rng() % 6;
    const std::uint16_t cols = 1 + rng() % 9;
    Parser p(rows, cols, 20);
    const std::string input = random_output(rng, 40);
    p.feed(input);
    expect_round_trip(p, "round " + std::to_string(round) + " " + std::to_string(rows) + "x" +
                             std::to_string(cols));
    // EXPECT does not stop the loop, so without this one fault could be reported for hundreds of
    // rounds.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace termscreen

#undef ROUND_SCALE
