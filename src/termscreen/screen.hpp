// The screen: what a terminal of one session shows. Two grids (main, with
// the scrollback, and alternate), the hyperlink table, the drawing
// attributes and the modes. The tokenizer's handlers (perform.hpp) change it;
// the screen output writes it back out as escape sequences.
//
// Nothing here reports errors: characters that cannot be shown and
// unsupported or malformed sequences change nothing, and counts and
// positions are clamped. Not thread-safe: one owner feeds, resizes and reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "termscreen/attrs.hpp"
#include "termscreen/grid.hpp"
#include "termscreen/links.hpp"
#include "termscreen/term.hpp"

namespace termscreen::screen {

using grid::Grid;
using grid::Size;
using term::MouseEncoding;
using term::MouseMode;

// Bits of Screen::modes.
inline constexpr std::uint8_t APPLICATION_KEYPAD = 1u << 0;
inline constexpr std::uint8_t APPLICATION_CURSOR = 1u << 1;
inline constexpr std::uint8_t HIDE_CURSOR = 1u << 2;
inline constexpr std::uint8_t ALTERNATE_SCREEN = 1u << 3;
inline constexpr std::uint8_t BRACKETED_PASTE = 1u << 4;
inline constexpr std::uint8_t FOCUS_REPORTING = 1u << 5;

class Screen {
 public:
  Grid grid;            // main screen, with the scrollback
  Grid alternate_grid;  // no scrollback; no rows until first used
  links::Links links;
  std::uint64_t link_cooldown = 0;
  bool link_seen = false;
  attrs::Attrs attrs;
  attrs::Attrs saved_attrs;
  MouseMode mouse_protocol_mode = MouseMode::Off;
  MouseEncoding mouse_protocol_encoding = MouseEncoding::Default;
  std::uint8_t modes = 0;

  // A size below 1 x 1 is raised to it.
  Screen(Size size, std::size_t scrollback_len);

  bool mode(std::uint8_t bit) const noexcept { return modes & bit; }
  void set_mode(std::uint8_t bit, bool on) noexcept {
    modes = static_cast<std::uint8_t>(on ? (modes | bit) : (modes & ~bit));
  }

  // The grid that cursor, text, erase and scroll operations work on.
  Grid& current_grid() noexcept { return mode(ALTERNATE_SCREEN) ? alternate_grid : grid; }
  const Grid& current_grid() const noexcept {
    return mode(ALTERNATE_SCREEN) ? alternate_grid : grid;
  }
  Size size() const noexcept { return grid.size; }

  // Resizes both grids together (no reflow): the main grid keeps the
  // cursor's row (rows above it go to and come back from the scrollback),
  // the alternate grid gains and loses rows at the bottom. A size below
  // 1 x 1 is raised to it.
  void set_size(Size size);

  // Writes one printable character at the cursor (wrapping, wide characters,
  // zero-width characters joined to the previous cell).
  void text(char32_t c);
  // The same for a run of printable ASCII (0x20 to 0x7E), in one pass.
  void text_ascii(std::string_view run);

  // Control bytes (C0).
  void bs() noexcept;
  void ht() noexcept;
  void index();  // LF, VT, FF
  void cr() noexcept;

  // ESC sequences.
  void save_cursor() noexcept;     // ESC 7
  void restore_cursor() noexcept;  // ESC 8 (keeps the current link)
  void reverse_index();            // ESC M
  void ris();                      // ESC c, full reset

  // Sets attrs.link from an OSC 8 sequence.
  void osc8(std::string_view params, std::string_view uri, bool complete);

  // Control sequences whose steps are more than a line (see perform.cpp).
  void cuu(std::uint16_t n) noexcept;
  void cud(std::uint16_t n) noexcept;
  void cnl(std::uint16_t n) noexcept;
  void cpl(std::uint16_t n) noexcept;
  void cup(std::uint16_t row1, std::uint16_t col1) noexcept;
  void ich(std::uint16_t n);
  void dch(std::uint16_t n);
  void ech(std::uint16_t n) noexcept;
  void il(std::uint16_t n);
  void dl(std::uint16_t n);
  void decstbm(std::uint16_t top1, std::uint16_t bottom1) noexcept;
  void enter_alternate_screen();       // mode 47 set
  void enter_alternate_screen_1049();  // mode 1049 set
  void leave_alternate_screen_1049() noexcept;

  // Screen output: appends the escape sequences that make a blank terminal
  // of the same size show the visible rows, the cursor (also when it waits
  // to wrap), its visibility and the current attributes and link.
  void write_contents_formatted(std::string& out) const;
  // The same for the main screen while the alternate one is shown, as
  // leaving the alternate screen by mode 1049 brings it back: its visible
  // rows, the cursor at its saved place and the saved attributes (with the
  // current link).
  void write_main_formatted(std::string& out) const;
  // Appends the sequences that set the input modes: keypad, cursor keys,
  // bracketed paste, focus reporting (only when on), mouse reporting and
  // its encoding.
  void write_input_mode_formatted(std::string& out) const;

 private:
  // Moves the cursor row down one for a wrap or an index, scrolling the
  // region when the cursor sits on its bottom row. Returns true when it
  // scrolled.
  bool next_row(Grid& g);
  void wrap(Grid& g);
  void put_char(Grid& g, std::string_view utf8, unsigned width);
  void join_zero_width(Grid& g, std::string_view utf8);
  void sweep_links();
  void write_grid_formatted(std::string& out, const Grid& g, row::Pos cursor,
                            const attrs::Attrs& final_attrs) const;
};

}  // namespace termscreen::screen
