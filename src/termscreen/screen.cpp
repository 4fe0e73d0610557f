/*
 * Applies text, control bytes and escape sequences to a terminal's cell grids and writes the
 * result back out as escape sequences. Edits go to the grid that current_grid() picks by the
 * ALTERNATE_SCREEN bit, while the drawing attributes, their saved copy and the link table are
 * shared by both grids. A cursor column equal to the grid's width means that the cursor waits to
 * wrap: the wrap happens when the next character needs room, so code that indexes cells must allow
 * for that column.
 */
#include "termscreen/screen.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstring>
#include <tuple>

namespace termscreen::screen {

namespace {

constexpr std::uint16_t sat_add(unsigned a, unsigned b) noexcept {
  return static_cast<std::uint16_t>(std::min(a + b, 65535u));
}

// Later code computes rows - 1 and cols - 1 and indexes the last cell of a row, so neither may be
// zero.
Size at_least_one(Size s) noexcept {
  return {std::max<std::uint16_t>(s.rows, 1), std::max<std::uint16_t>(s.cols, 1)};
}

// Writes no terminator and returns the byte count, so out needs room for four. For U+00E9, 0xe9 >>
// 6 is 3, giving 0xc3, and the low bits 0x29 give 0xa9.
std::size_t encode_utf8(char32_t c, char* out) noexcept {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xc0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (c & 0x3f));
  return 4;
}

unsigned utf8proc_width(char32_t c) noexcept {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 0u : static_cast<unsigned>(w);
}

// Column width by the Unicode tables: 0 for combining and other zero-width
// characters, 2 for East Asian Wide and Fullwidth ones. The Basic
// Multilingual Plane is looked up in a table made once.
unsigned char_width(char32_t c) noexcept {
  // Built on the first call and never deleted, so it stays readable while other static objects are
  // destroyed.
  static const auto* const kBmp = [] {
    auto* t = new std::array<std::uint8_t, 0x10000>;
    for (char32_t i = 0; i < 0x10000; ++i) (*t)[i] = static_cast<std::uint8_t>(utf8proc_width(i));
    return t;
  }();
  return c < 0x10000 ? (*kBmp)[c] : utf8proc_width(c);
}

}  // namespace

Screen::Screen(Size size, std::size_t scrollback_len)
    : grid(at_least_one(size), scrollback_len), alternate_grid(at_least_one(size), 0) {
  grid.allocate_rows();
}

void Screen::set_size(Size s) {
  s = at_least_one(s);
  grid.set_size(s, grid::RowRule::KeepCursorRow);
  alternate_grid.set_size(s, grid::RowRule::AtBottom);
}

// --- Text -------------------------------------------------------------------

bool Screen::next_row(Grid& g) {
  const unsigned r = g.pos.row;
  // With region rows 4 to 9 and the cursor on 9, next is 10, so the row stays 9 and the region
  // scrolls. On the last screen row below the region, nothing scrolls and the cursor stays. The
  // column is left alone.
  const bool in_region = g.scroll_top <= r && r <= g.scroll_bottom;
  const unsigned limit = in_region ? g.scroll_bottom : g.size.rows - 1u;
  const unsigned next = std::min(r + 1u, 65535u);
  if (next > limit) {
    g.pos.row = static_cast<std::uint16_t>(limit);
    if (in_region) {
      g.scroll_up(1);
      return true;
    }
    return false;
  }
  g.pos.row = static_cast<std::uint16_t>(next);
  return false;
}

void Screen::wrap(Grid& g) {
  // Read before next_row, which may scroll and so put a different row at index r.
  const std::uint16_t r = g.pos.row;
  const std::uint8_t last_len = g.rows[r].cells[g.size.cols - 1u].len;
  // The row runs on only if its last column is filled; a wide character that did not fit can leave
  // it blank.
  const bool continues = (last_len & (cell::kLenMask | cell::kWideContinuation)) != 0;
  const bool full_screen = g.region_is_full_screen();
  g.pos.col = 0;
  const bool scrolled = next_row(g);
  row::Row* upper = nullptr;
  if (!scrolled) {
    upper = &g.rows[r];
  } else if (r > g.scroll_top) {
    upper = &g.rows[r - 1u];
  } else if (full_screen && g.scrollback_len > 0) {
    // A one-row screen: the row went into the scrollback.
    upper = &g.scrollback.back();
  }
  if (upper == nullptr) return;
  // Below the region the cursor may be unable to go down: on row 23 of 24 it stays there, and the
  // flag is cleared because the next text overwrites this same row.
  const bool below = scrolled || g.pos.row == r + 1u;
  upper->wrapped = continues && below;
}

// Expects the cursor inside the row with room for width columns; the callers wrap first.
// Overwriting one half of an old wide character also blanks its other half.
void Screen::put_char(Grid& g, std::string_view utf8, unsigned width) {
  row::Row& row = g.rows[g.pos.row];
  auto& cells = row.cells;
  const std::uint16_t C = g.size.cols;
  const std::uint16_t k = g.pos.col;
  row.mark_written(k + 3u);  // the character, its continuation and a partner after
  cell::Cell& c = cells[k];
  if (c.is_wide_continuation()) {
    if (k > 0) cells[k - 1u].clear(attrs);
  } else if (c.is_wide() && k + 1u < C) {
    cell::Cell& partner = cells[k + 1u];
    partner.attributes = attrs;
    partner.set_text(" ", false);
  }
  c.attributes = attrs;
  c.set_text(utf8, width >= 2);
  g.pos.col = sat_add(k, 1);
  if (width < 2) return;
  const std::uint16_t k1 = g.pos.col;
  if (k1 >= C) return;  // cannot happen: the character was made to fit
  cell::Cell& next = cells[k1];
  if (next.is_wide() && k1 + 1u < C) {
    cells[k1 + 1u].clear(attrs);
    // The last column is now blank, so the row no longer runs on. In 80 columns this happens when
    // a wide character written at 77 and 78 replaces half of one at 78 and 79.
    if (k1 + 1u == C - 1u) row.wrapped = false;
  }
  next.attributes = attrs::Attrs{};
  next.len = cell::kWideContinuation;
  g.pos.col = sat_add(k1, 1);
}

// Adds the bytes to the character before the cursor. In column 0 that is the end of the row above,
// but only if that row wrapped; otherwise the input is dropped.
void Screen::join_zero_width(Grid& g, std::string_view utf8) {
  const std::uint16_t k = g.pos.col;
  const std::uint16_t r = g.pos.row;
  cell::Cell* target = nullptr;
  if (k > 0) {
    auto& cells = g.rows[r].cells;
    std::uint16_t t = static_cast<std::uint16_t>(k - 1);
    if (cells[t].is_wide_continuation() && t > 0) --t;
    target = &cells[t];
    g.rows[r].mark_written(t + 1u);
  } else if (r > 0 && g.rows[r - 1u].wrapped) {
    auto& cells = g.rows[r - 1u].cells;
    std::size_t t = cells.size() - 1;
    if (cells[t].is_wide_continuation() && t > 0) --t;
    target = &cells[t];
    g.rows[r - 1u].mark_written(t + 1u);
  }
  if (target == nullptr) return;
  std::size_t len = target->text_len();
  // Bounds the bytes stored in one cell: past the limit the cell keeps its text and the new
  // character is dropped.
  if (len > cell::kJoinLimit) return;
  // len packs the wide flags with the byte count, so the flags are set aside and put back with the
  // new count.
  const std::uint8_t flags = target->len & (cell::kWide | cell::kWideContinuation);
  if (len == 0) {
    target->text[0] = ' ';
    len = 1;
  }
  std::copy(utf8.begin(), utf8.end(), target->text + len);
  len += utf8.size();
  target->len = static_cast<std::uint8_t>(flags | len);
}

void Screen::text(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return;
  Grid& g = current_grid();
  const unsigned w = c < 0x7f ? 1u : char_width(c);
  char buf[4];
  const std::string_view utf8(buf, encode_utf8(c, buf));
  if (w == 0) {
    join_zero_width(g, utf8);
    return;
  }
  // Wider than the whole row: it cannot be shown anywhere.
  if (w > g.size.cols) return;
  // In 80 columns, a character of width 1 wraps from column 80, but one of width 2 already from
  // column 79, as 79 + 2 is 81.
  if (g.pos.col + w > g.size.cols) wrap(g);
  put_char(g, utf8, w);
}

void Screen::text_ascii(std::string_view run) {
  Grid& g = current_grid();
  const std::uint16_t C = g.size.cols;
  // The attributes and a length of 1, stored into each cell at once.
  unsigned char look[sizeof(attrs::Attrs) + 1];
  std::memcpy(look, &attrs, sizeof(attrs::Attrs));
  look[sizeof(attrs::Attrs)] = 1;
  // Copying look fills both fields at once, which works only while len follows attributes with no
  // padding.
  static_assert(offsetof(cell::Cell, len) == offsetof(cell::Cell, attributes) + sizeof(attrs::Attrs));
  std::size_t i = 0;
  while (i < run.size()) {
    if (g.pos.col >= C) wrap(g);
    row::Row& row = g.rows[g.pos.row];
    cell::Cell* cells = row.cells.data();
    std::uint16_t k = g.pos.col;
    const std::size_t n = std::min<std::size_t>(run.size() - i, C - k);
    if (k >= row.written_end()) {
      // Cells never written since the row was cleared: no wide character
      // to take apart.
      unsigned char* at = reinterpret_cast<unsigned char*>(cells + k);
      for (std::size_t j = 0; j < n; ++j, at += sizeof(cell::Cell)) {
        at[0] = static_cast<unsigned char>(run[i + j]);
        std::memcpy(at + offsetof(cell::Cell, attributes), look, sizeof look);
      }
      k = static_cast<std::uint16_t>(k + n);
      row.mark_written(k);
      g.pos.col = k;
      i += n;
      continue;
    }
    for (std::size_t j = 0; j < n; ++j, ++k) {
      cell::Cell& c = cells[k];
      if ((c.len & (cell::kWide | cell::kWideContinuation)) != 0) {
        // put_char works at the grid's cursor, not at k, so the position must be stored before the
        // call.
        g.pos.col = k;
        put_char(g, run.substr(i + j, 1), 1);
        continue;
      }
      c.text[0] = run[i + j];
      std::memcpy(reinterpret_cast<unsigned char*>(&c) + offsetof(cell::Cell, attributes), look,
                  sizeof look);
    }
    row.mark_written(k);
    g.pos.col = k;
    i += n;
  }
}

// --- Control bytes ---------------------------------------------------------

void Screen::bs() noexcept {
  Grid& g = current_grid();
  // From the waiting position, one past the last column, this lands on the last column.
  if (g.pos.col > 0) --g.pos.col;
}

void Screen::ht() noexcept {
  Grid& g = current_grid();
  // Column 5 goes to 8, and 8 goes to 16. In 80 columns, 77 gives 80, which is held to 79.
  const unsigned next = (g.pos.col / 8u + 1u) * 8u;
  g.pos.col = static_cast<std::uint16_t>(std::min(next, g.size.cols - 1u));
}

void Screen::index() { next_row(current_grid()); }

void Screen::cr() noexcept { current_grid().pos.col = 0; }

// --- ESC sequences -----------------------------------------------------------

void Screen::save_cursor() noexcept {
  Grid& g = current_grid();
  g.saved_pos = g.pos;
  g.saved_origin_mode = g.origin_mode;
  // Position and origin mode are kept per grid, but a save on either grid replaces this one set of
  // attributes.
  saved_attrs = attrs;
}

void Screen::restore_cursor() noexcept {
  Grid& g = current_grid();
  g.pos = g.restored_pos();
  g.origin_mode = g.saved_origin_mode;
  // The current link is kept. sweep_links looks at cells only, so the id inside saved_attrs may
  // have been released since.
  const auto link = attrs.link;
  attrs = saved_attrs;
  attrs.link = link;
}

void Screen::reverse_index() {
  Grid& g = current_grid();
  const std::uint16_t r = g.pos.row;
  if (r == g.scroll_top || r == 0) {
    g.scroll_down(1);
  } else {
    g.pos.row = static_cast<std::uint16_t>(r - 1);
  }
}

void Screen::ris() {
  const Size s = grid.size;
  const std::size_t sb = grid.scrollback_len;
  grid = Grid(s, sb);
  grid.allocate_rows();
  alternate_grid = Grid(s, 0);
  links.clear();
  link_cooldown = 0;
  link_seen = false;
  attrs = {};
  saved_attrs = {};
  mouse_protocol_mode = MouseMode::Off;
  mouse_protocol_encoding = MouseEncoding::Default;
  modes = 0;
}

// --- Hyperlinks ---------------------------------------------------------------

void Screen::osc8(std::string_view params, std::string_view uri, bool complete) {
  link_seen = true;
  if (uri.empty()) {
    const bool blank = std::all_of(params.begin(), params.end(), [](char ch) {
      return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r';
    });
    if (blank) attrs.link = 0;
    return;
  }
  if (!complete || uri.size() > links::kMaxUri || !links::is_clean_text(uri) ||
      params.size() > links::kMaxParams || !links::is_clean_text(params)) {
    // A refused link ends the current one, so the text that follows is not tied to the earlier
    // address.
    attrs.link = 0;
    return;
  }
  if (auto id = links.find(params, uri)) {
    attrs.link = *id;
    return;
  }
  if (auto id = links.add(params, uri)) {
    attrs.link = *id;
    return;
  }
  // A sweep visits the cells of both grids and the scrollback, too much work for each new link.
  // While the cooldown runs, links that get no id are dropped and count it down.
  if (link_cooldown > 0) {
    --link_cooldown;
    attrs.link = 0;
    return;
  }
  sweep_links();
  auto id = links.add(params, uri);
  attrs.link = id ? *id : 0;
}

// Frees the ids that no cell refers to. attrs.link is not marked, so the caller must set it again
// afterwards, as osc8 does.
void Screen::sweep_links() {
  std::bitset<links::kMaxLinks + 1> marked;
  auto mark_row = [&](const row::Row& r) {
    for (const auto& c : r.cells) {
      if (c.attributes.link != 0 && c.attributes.link <= links::kMaxLinks) {
        marked.set(c.attributes.link);
      }
    }
  };
  for (const Grid* g : {&grid, &alternate_grid}) {
    for (const auto& r : g->rows) mark_row(r);
    for (const auto& r : g->scrollback) mark_row(r);
  }
  std::size_t released = 0;
  for (std::size_t id = 1; id <= links.slot_count(); ++id) {
    const auto i = static_cast<std::uint16_t>(id);
    if (links.is_live(i) && !marked.test(id)) {
      links.release(i);
      ++released;
    }
  }
  // Spaces sweeps about 256 new links apart. Releasing 10 slots gives 246: ten links find a slot,
  // then 246 are dropped. Releasing none gives 255, as the link that started the sweep counts as
  // one.
  link_cooldown = released >= 256 ? 0 : 256 - std::max<std::size_t>(released, 1);
}

// --- Cursor movement -----------------------------------------------------------

void Screen::cuu(std::uint16_t n) noexcept {
  Grid& g = current_grid();
  // Signed, so that row 2 minus 5 gives -3 and is then clamped. From below the region the cursor
  // may pass through it up to row 0.
  const int r = g.pos.row;
  if (g.scroll_top <= r && r <= g.scroll_bottom) {
    g.pos.row = static_cast<std::uint16_t>(std::max(r - n, int{g.scroll_top}));
  } else {
    g.pos.row = static_cast<std::uint16_t>(std::max(r - n, 0));
  }
}

void Screen::cud(std::uint16_t n) noexcept {
  Grid& g = current_grid();
  const unsigned r = g.pos.row;
  const unsigned limit =
      (g.scroll_top <= r && r <= g.scroll_bottom) ? g.scroll_bottom : g.size.rows - 1u;
  g.pos.row = static_cast<std::uint16_t>(std::min(r + n, limit));
}

void Screen::cnl(std::uint16_t n) noexcept {
  current_grid().pos.col = 0;
  cud(n);
}

void Screen::cpl(std::uint16_t n) noexcept {
  current_grid().pos.col = 0;
  cuu(n);
}

void Screen::cup(std::uint16_t row1, std::uint16_t col1) noexcept {
  Grid& g = current_grid();
  unsigned row = row1 - 1u;
  if (g.origin_mode) {
    // Origin mode counts rows from the region's top: with region rows 4 to 9, a row1 of 3 gives 4
    // + 2 = 6, and 20 is held to 9.
    row = std::min<unsigned>(sat_add(g.scroll_top, row), g.scroll_bottom);
  } else {
    row = std::min(row, g.size.rows - 1u);
  }
  g.pos.row = static_cast<std::uint16_t>(row);
  g.pos.col = static_cast<std::uint16_t>(std::min(col1 - 1u, g.size.cols - 1u));
}

// --- Cell editing --------------------------------------------------------------

void Screen::ich(std::uint16_t n) {
  Grid& g = current_grid();
  row::Row& row = g.current_row();
  auto& cells = row.cells;
  const std::uint16_t C = g.size.cols;
  const std::uint16_t k = g.pos.col;
  // The cells are about to shift; with an old written mark, text_ascii could take its short path
  // over a moved wide character.
  row.mark_all_written();
  if (k < C) {
    const std::size_t m = std::min<std::size_t>(n, C - k);
    // Blanks inserted on the second half of a wide character go after it,
    // so the character stays whole.
    const std::size_t at = cells[k].is_wide_continuation() ? k + 1u : k;
    cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(at), m, cell::Cell{});
    // Drops the cells pushed past the right edge. This may cut a wide character in two, so a first
    // half left in the last column is emptied below.
    cells.resize(C);
  }
  row.wrapped = false;
  if (cells.back().is_wide()) cells.back().empty_keep_colours();
}

void Screen::dch(std::uint16_t n) {
  Grid& g = current_grid();
  row::Row& row = g.current_row();
  auto& cells = row.cells;
  const std::uint16_t C = g.size.cols;
  const std::uint16_t k = g.pos.col;
  row.mark_all_written();
  if (k < C) {
    const std::size_t m = std::min<std::size_t>(n, C - k);
    // Removing the cells one by one would take apart only two wide
    // characters: one whose second half is the first cell removed, and one
    // whose first half is the last cell removed.
    if (cells[k].is_wide_continuation() && k > 0) cells[k - 1u].empty_keep_colours();
    if (cells[k + m - 1].is_wide() && k + m < C) cells[k + m].empty_keep_colours();
    cells.erase(cells.begin() + k, cells.begin() + static_cast<std::ptrdiff_t>(k + m));
    cells.resize(C);
  }
  row.wrapped = false;
}

void Screen::ech(std::uint16_t n) noexcept {
  Grid& g = current_grid();
  row::Row& row = g.current_row();
  const unsigned end = std::min<unsigned>(g.pos.col + n, g.size.cols);
  row.erase_range(g.pos.col, static_cast<std::uint16_t>(end), attrs);
}

// --- Row editing -----------------------------------------------------------------

void Screen::il(std::uint16_t n) {
  Grid& g = current_grid();
  const std::size_t r = g.pos.row;
  const std::size_t b = g.scroll_bottom;
  const std::size_t count = std::min<std::size_t>(n, g.size.rows);
  for (std::size_t i = 0; i < count; ++i) {
    // The region's bottom row leaves and a blank row comes in at the cursor;
    // below the region, the rows in between move up to make room.
    g.recycle(r <= b ? g.shift_down(r, b) : g.shift_up(b, r));
    // After a shift down, the row now at the region's bottom has lost the row that followed it, so
    // it no longer runs on.
    g.rows[b].wrapped = false;
  }
}

void Screen::dl(std::uint16_t n) {
  Grid& g = current_grid();
  const std::size_t r = g.pos.row;
  const std::size_t b = g.scroll_bottom;
  const std::size_t count = std::min<std::size_t>(n, g.size.rows - r);
  if (r <= b) {
    // The cursor's row leaves and a blank row comes in at the region's bottom.
    for (std::size_t i = 0; i < count; ++i) g.recycle(g.shift_up(r, b));
  } else if (r > b + 1) {
    // Below the region: a blank row comes in just under it and the row above
    // the cursor leaves.
    for (std::size_t i = 0; i < count; ++i) g.recycle(g.shift_down(b + 1, r - 1));
  }
}

void Screen::decstbm(std::uint16_t top1, std::uint16_t bottom1) noexcept {
  Grid& g = current_grid();
  const unsigned R = g.size.rows;
  // A bottom1 of 0 wraps to a huge number and is cut to the last row; a top1 of 0 wraps too and
  // fails t < b. In 24 rows, 5 and 10 set rows 4 to 9, while equal or reversed margins select the
  // full screen.
  const unsigned b = std::min(bottom1 - 1u, R - 1u);
  const unsigned t = top1 - 1u;
  if (t < b) {
    g.scroll_top = static_cast<std::uint16_t>(t);
    g.scroll_bottom = static_cast<std::uint16_t>(b);
  } else {
    g.scroll_top = 0;
    g.scroll_bottom = static_cast<std::uint16_t>(R - 1);
  }
  g.pos = {g.scroll_top, 0};
}

// --- Alternate screen ------------------------------------------------------------

void Screen::enter_alternate_screen() {
  current_grid().scrollback_offset = 0;
  set_mode(ALTERNATE_SCREEN, true);
  alternate_grid.allocate_rows();
}

void Screen::enter_alternate_screen_1049() {
  // Must come before the switch, so that the main grid's cursor is saved for
  // leave_alternate_screen_1049.
  save_cursor();
  Grid& a = alternate_grid;
  a.pos = {};
  a.saved_pos = {};
  for (auto& r : a.rows) r.clear(attrs::Attrs{});
  a.scroll_top = 0;
  a.scroll_bottom = static_cast<std::uint16_t>(a.size.rows - 1);
  a.origin_mode = false;
  a.saved_origin_mode = false;
  enter_alternate_screen();
}

void Screen::leave_alternate_screen_1049() noexcept {
  set_mode(ALTERNATE_SCREEN, false);
  grid.pos = grid.restored_pos();
  grid.origin_mode = grid.saved_origin_mode;
  const auto link = attrs.link;
  attrs = saved_attrs;
  attrs.link = link;
}

// --- Screen output -------------------------------------------------------------

void Screen::write_contents_formatted(std::string& out) const {
  const Grid& g = current_grid();
  write_grid_formatted(out, g, g.pos, attrs);
}

void Screen::write_main_formatted(std::string& out) const {
  attrs::Attrs restored = saved_attrs;
  restored.link = attrs.link;
  write_grid_formatted(out, grid, grid.restored_pos(), restored);
}

void Screen::write_grid_formatted(std::string& out, const Grid& g, row::Pos cursor,
                                  const attrs::Attrs& final_attrs) const {
  const std::uint16_t C = g.size.cols;
  out += mode(HIDE_CURSOR) ? "\x1b[?25l" : "\x1b[?25h";
  if (link_seen) out += "\x1b]8;;\x1b\\";
  out += "\x1b[m\x1b[H\x1b[J";

  row::Pos pos{0, 0};
  attrs::Attrs cur{};
  bool wrapping = false;
  std::uint16_t i = 0;
  for (const row::Row& r : g.visible_rows()) {
    // pos and cur carry the terminal's cursor and attributes from row to row; wrapping tells a row
    // whether the one above ran on into it.
    std::tie(pos, cur) = r.write_contents_formatted(out, 0, C, i, wrapping, pos, cur, links);
    wrapping = r.wrapped;
    ++i;
  }

  // Writes one cell again (as it stands) so that the terminal's cursor ends
  // just after it.
  auto rewrite_cell = [&](const cell::Cell& c, row::Pos at) {
    term::MoveFromTo{pos, at}.write_buf(out);
    c.attrs().write_escape_code_diff(links, out, cur);
    out += c.text_view();
    cur.write_escape_code_diff(links, out, c.attrs());
  };

  // If the positions match, MoveFromTo writes nothing, which keeps a cursor that already waits to
  // wrap in that state.
  if (cursor == pos || cursor.col < C) {
    term::MoveFromTo{pos, cursor}.write_buf(out);
  } else {
    // The cursor waits to wrap at the end of its row: bring the terminal
    // into the same state.
    const auto& cells = g.rows[cursor.row].cells;
    std::uint16_t x = static_cast<std::uint16_t>(C - 1);
    if (cells[x].is_wide_continuation() && x > 0) --x;
    bool done = false;
    if (cells[x].has_contents()) {
      // Printing in the last column is what leaves a terminal waiting to wrap; a cursor move
      // cannot reach that state.
      rewrite_cell(cells[x], {cursor.row, x});
      done = true;
    }
    // The last cell is blank, so look upwards for a row whose last column has text, wait there,
    // and come down by line feeds: from row 3 to row 5 takes two.
    for (std::uint16_t j = 1; !done && j <= cursor.row; ++j) {
      const auto above = static_cast<std::uint16_t>(cursor.row - j);
      const auto& ac = g.rows[above].cells;
      std::uint16_t y = static_cast<std::uint16_t>(ac.size() - 1);
      if (ac[y].is_wide_continuation() && y > 0) --y;
      if (!ac[y].has_contents()) continue;
      if (!(pos.col >= C && pos.row == above)) rewrite_cell(ac[y], {above, y});
      out.append(j, '\n');
      done = true;
    }
    if (!done) {
      const auto last = static_cast<std::uint16_t>(C - 1);
      term::MoveFromTo{pos, {cursor.row, last}}.write_buf(out);
      // No row offers a character, so a space is printed to reach the waiting state. The cursor is
      // saved, the space erased in the cell's own attributes, and the cursor restored.
      out += ' ';
      const attrs::Attrs& la = cells[last].attrs();
      la.write_escape_code_diff(links, out, cur);
      out += "\x1b" "7\b\x1b[X\x1b" "8";
      cur.write_escape_code_diff(links, out, la);
    }
  }
  final_attrs.write_escape_code_diff(links, out, cur);
}

void Screen::write_input_mode_formatted(std::string& out) const {
  out += mode(APPLICATION_KEYPAD) ? "\x1b=" : "\x1b>";
  out += mode(APPLICATION_CURSOR) ? "\x1b[?1h" : "\x1b[?1l";
  out += mode(BRACKETED_PASTE) ? "\x1b[?2004h" : "\x1b[?2004l";
  // Written only when on: a blank terminal has it off.
  if (mode(FOCUS_REPORTING)) out += "\x1b[?1004h";
  term::MouseProtocolMode{mouse_protocol_mode, MouseMode::Off}.write_buf(out);
  term::MouseProtocolEncoding{mouse_protocol_encoding, MouseEncoding::Default}.write_buf(out);
}

}  // namespace termscreen::screen
