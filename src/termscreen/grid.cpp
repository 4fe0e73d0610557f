/*
 * Holds a terminal's screen rows and the history above them, and moves rows between the two as the
 * screen scrolls or changes size. Rows are moved, not copied, and a row that falls out is kept in
 * spare_, from which blank_row makes the next empty one. The screen has no rows until
 * allocate_rows runs, so scrolling and resizing check for that, while the erase methods use the
 * cursor's row directly. Erasing also clears wrapped flags on the row above where its continuation
 * is gone.
 */
#include "termscreen/grid.hpp"

#include <algorithm>
#include <utility>

namespace termscreen::grid {

std::size_t VisibleRows::size() const noexcept { return grid_->rows.size(); }

const Row& VisibleRows::nth(std::size_t n) const noexcept {
  const Grid& g = *grid_;
  const std::size_t rows = g.rows.size();
  const std::size_t o = std::min(g.scrollback_offset, g.scrollback.size());
  // A view further up than a screenful still shows one screenful: the
  // history rows starting `o` rows back.
  const std::size_t from_history = std::min(o, rows);
  // With 100 history rows, a 24-row screen and an offset of 5, n = 0 gives history row 95 and n =
  // 5 the first screen row. With an offset of 30, n runs from history row 70 to 93.
  if (n < from_history) return g.scrollback[g.scrollback.size() - o + n];
  return g.rows[n - from_history];
}

// Returns the row displaced once the history is full, so that the caller can reuse it; nullopt
// means nothing was displaced.
std::optional<Row> Scrollback::push_back(Row&& r, std::size_t capacity) {
  if (size_ < capacity) {
    if (size_ == slots_.size()) {
      // Still growing: the ring is unrolled (head 0) until it is full.
      unroll();
      slots_.push_back(std::move(r));
    } else {
      (*this)[size_] = std::move(r);
    }
    ++size_;
    return std::nullopt;
  }
  if (slots_.empty()) return std::nullopt;  // no capacity at all
  return turn_up(std::move(r));
}

Row Scrollback::pop_back() noexcept {
  Row r = std::move(back());
  // The slot stays in slots_, so a later push_back moves a row into it instead of growing the
  // vector. The history must not be empty here.
  --size_;
  return r;
}

Grid::Grid(Size s, std::size_t sb_len)
    : scrollback_len(sb_len),
      size(s),
      scroll_top(0),
      scroll_bottom(static_cast<std::uint16_t>(s.rows > 0 ? s.rows - 1 : 0)) {}

Row Grid::blank_row() {
  // The spare may be empty or have an older width, so its cells are resized only when the count
  // differs from the current columns.
  Row r = std::exchange(spare_, Row{});
  if (r.cells.size() != size.cols) r.cells.resize(size.cols);
  r.reset();
  return r;
}

void Grid::allocate_rows() {
  if (!rows.empty()) return;
  auto& v = rows.unrolled();
  v.reserve(size.rows);
  for (std::uint16_t i = 0; i < size.rows; ++i) v.emplace_back(size.cols);
}

void Grid::set_size(Size s, RowRule rule) {
  // A bottom margin on the last row follows the new height, 23 becoming 29 when 24 rows grow to
  // 30. This must read the old size before it is replaced.
  if (scroll_bottom == size.rows - 1) scroll_bottom = static_cast<std::uint16_t>(s.rows - 1);
  size = s;
  // Runs before the general fit below, which would cut rows off the bottom without saving them.
  // Rows it brings back from history may have another width and are resized afterwards.
  if (rule == RowRule::KeepCursorRow && !rows.empty()) keep_cursor_row(s.rows);
  auto& v = rows.unrolled();
  for (auto& r : v) r.resize(s.cols);
  if (v.size() < s.rows) {
    while (v.size() < s.rows) v.emplace_back(s.cols);
  } else if (v.size() > s.rows) {
    v.resize(s.rows);
  }
  if (scroll_bottom >= s.rows) scroll_bottom = static_cast<std::uint16_t>(s.rows - 1);
  if (scroll_bottom < scroll_top) scroll_top = 0;
  const auto max_row = static_cast<std::uint16_t>(s.rows - 1);
  const auto max_col = static_cast<std::uint16_t>(s.cols - 1);
  pos.row = std::min(pos.row, max_row);
  // The views' terminals keep a saved row below the screen as it is (it is
  // limited when restored), so that a shrink and a grow back restore the
  // same row.
  if (rule == RowRule::AtBottom) saved_pos.row = std::min(saved_pos.row, max_row);
  pos.col = std::min(pos.col, max_col);
  saved_pos.col = std::min(saved_pos.col, max_col);
  // keep_cursor_row may have taken rows out of the history, leaving the offset beyond its end.
  scrollback_offset = std::min(scrollback_offset, scrollback.size());
}

void Grid::keep_cursor_row(std::uint16_t new_rows) {
  auto& rows = this->rows.unrolled();
  const std::size_t old_rows = rows.size();
  if (new_rows < old_rows) {
    // The room below the cursor goes first, then the rows at the top leave
    // for the scrollback as they are (width and wrapped flag).
    std::size_t excess = old_rows - new_rows;
    // Going from 24 rows to 10 with the cursor on row 20, the excess is 14: the 3 rows below the
    // cursor are dropped, 11 leave at the top, and the cursor ends on row 9.
    const std::size_t below = old_rows - 1 - std::min<std::size_t>(pos.row, old_rows - 1);
    const std::size_t dropped = std::min(excess, below);
    rows.resize(old_rows - dropped);
    excess -= dropped;
    if (excess == 0) return;
    const auto first = rows.begin();
    const auto last = rows.begin() + static_cast<std::ptrdiff_t>(excess);
    if (scrollback_len > 0) {
      for (auto it = first; it != last; ++it) {
        if (auto old = scrollback.push_back(std::move(*it), scrollback_len)) spare_ = std::move(*old);
      }
    }
    rows.erase(first, last);
    pos.row = static_cast<std::uint16_t>(pos.row - excess);
    // The saved cursor stays on its row as well (at the top at least).
    saved_pos.row = static_cast<std::uint16_t>(saved_pos.row - std::min<std::size_t>(saved_pos.row, excess));
    return;
  }
  // Growing: history comes back only while the cursor sits on the bottom row.
  if (new_rows == old_rows || pos.row + 1u != old_rows) return;
  const std::size_t pulled = std::min<std::size_t>(new_rows - old_rows, scrollback.size());
  if (pulled == 0) return;
  std::vector<Row> back(pulled);
  // pop_back gives the newest row first, so the vector is filled from its end to keep the rows in
  // order.
  for (std::size_t i = pulled; i-- > 0;) back[i] = scrollback.pop_back();
  rows.insert(rows.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
  pos.row = static_cast<std::uint16_t>(pos.row + pulled);
  saved_pos.row = static_cast<std::uint16_t>(std::min<std::size_t>(saved_pos.row + pulled, 65535));
}

Row Grid::shift_up(std::size_t first, std::size_t last) {
  Row removed = std::move(rows[first]);
  for (std::size_t i = first; i < last; ++i) rows[i] = std::move(rows[i + 1]);
  rows[last] = blank_row();
  return removed;
}

Row Grid::shift_down(std::size_t first, std::size_t last) {
  Row removed = std::move(rows[last]);
  for (std::size_t i = last; i > first; --i) rows[i] = std::move(rows[i - 1]);
  rows[first] = blank_row();
  return removed;
}

void Grid::scroll_up(std::uint16_t count) {
  if (rows.empty()) return;
  const std::size_t k = std::min<std::size_t>(count, size.rows - scroll_top);
  const bool full_screen = region_is_full_screen();
  const bool to_history = scrollback_len > 0 && full_screen;
  for (std::size_t n = 0; n < k; ++n) {
    // A full-screen region turns the whole ring; a smaller one shifts just its own rows, and those
    // never enter the history.
    Row removed = full_screen ? rows.turn_up(blank_row()) : shift_up(scroll_top, scroll_bottom);
    if (to_history) {
      if (auto dropped = scrollback.push_back(std::move(removed), scrollback_len)) {
        spare_ = std::move(*dropped);
      }
      if (scrollback_offset != 0) {
        // The offset grows with the history so that a view scrolled back stays on the same lines,
        // until the offset reaches the history's size.
        scrollback_offset = std::min(scrollback_offset + 1, scrollback.size());
      }
    } else {
      spare_ = std::move(removed);
    }
  }
}

void Grid::scroll_down(std::uint16_t count) {
  if (rows.empty()) return;
  // Past the region's height every further step only moves blank rows.
  const std::size_t k = std::min<std::size_t>(count, scroll_bottom - scroll_top + 1u);
  for (std::size_t n = 0; n < k; ++n) {
    spare_ = shift_down(scroll_top, scroll_bottom);
    // The row that followed this one has just been pushed out of the region, so it no longer
    // continues there.
    rows[scroll_bottom].wrapped = false;
  }
}

Pos Grid::restored_pos() const noexcept {
  return {std::min<std::uint16_t>(saved_pos.row, static_cast<std::uint16_t>(size.rows - 1)), saved_pos.col};
}

void Grid::unwrap_row_above() noexcept {
  if (pos.row > 0) {
    rows[pos.row - 1u].wrapped = false;
  } else if (!scrollback.empty()) {
    // The row above the top of the screen is the newest one in the history.
    scrollback.back().wrapped = false;
  }
}

void Grid::erase_all_forward(const attrs::Attrs& a) noexcept {
  for (std::size_t r = pos.row + 1u; r < rows.size(); ++r) rows[r].clear(a);
  erase_row_forward(a);
}

void Grid::erase_all_backward(const attrs::Attrs& a) noexcept {
  for (std::size_t r = 0; r < pos.row; ++r) rows[r].clear(a);
  if (!scrollback.empty()) scrollback.back().wrapped = false;
  erase_row_backward(a);
}

void Grid::erase_all(const attrs::Attrs& a) noexcept {
  for (auto& r : rows) r.clear(a);
  if (!scrollback.empty()) scrollback.back().wrapped = false;
}

void Grid::erase_row_forward(const attrs::Attrs& a) noexcept {
  current_row().erase_range(pos.col, size.cols, a);
  if (pos.col == 0) unwrap_row_above();
}

void Grid::erase_row_backward(const attrs::Attrs& a) noexcept {
  // The cursor's own cell is erased too, and a column at the width counts as the last cell: with
  // 80 columns, pos.col 80 gives the range 0 to 80, end excluded.
  const std::uint16_t last = std::min<std::uint16_t>(pos.col, size.cols - 1);
  current_row().erase_range(0, static_cast<std::uint16_t>(last + 1), a);
}

void Grid::erase_row(const attrs::Attrs& a) noexcept {
  current_row().clear(a);
  unwrap_row_above();
}

void Grid::set_scrollback_offset(std::size_t rows_up) noexcept {
  scrollback_offset = std::min(rows_up, scrollback.size());
}

}  // namespace termscreen::grid
