// A grid: the visible rows, the scrollback above them, the cursor and the
// scroll region. The screen owns two (main and alternate) and drives them;
// nothing here knows escape sequences.
//
// Invariants kept by every operation (sizes are at least 1 x 1):
//  - once allocated, `rows` holds size.rows rows of exactly size.cols cells;
//  - scroll_top <= scroll_bottom <= size.rows - 1;
//  - pos.row < size.rows and pos.col <= size.cols, where size.cols is the
//    pending-wrap position after a character went into the last column;
//    saved_pos.row may lie below the screen after a KeepCursorRow resize
//    (restored_pos limits it);
//  - scrollback_offset <= scrollback.size();
//  - a wide cell is followed by its continuation, except that a narrowing
//    resize may cut the continuation off the last column.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "termscreen/attrs.hpp"
#include "termscreen/row.hpp"

namespace termscreen::grid {

using row::Pos;
using row::Row;

struct Size {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  friend constexpr bool operator==(const Size&, const Size&) = default;
};

// An iterator that reads rows by position through `(*s)[i]` (the rings of
// rows and the rows shown at a scrollback offset).
template <class R, class S>
class RowIterator {
 public:
  using value_type = Row;
  using difference_type = std::ptrdiff_t;
  RowIterator() = default;
  RowIterator(S* s, std::size_t i) : s_(s), i_(i) {}
  R& operator*() const { return (*s_)[i_]; }
  R* operator->() const { return &(*s_)[i_]; }
  RowIterator& operator++() {
    ++i_;
    return *this;
  }
  RowIterator operator++(int) {
    auto t = *this;
    ++i_;
    return t;
  }
  friend bool operator==(const RowIterator& a, const RowIterator& b) { return a.i_ == b.i_; }

 private:
  S* s_ = nullptr;
  std::size_t i_ = 0;
};

// The slot of ring position `i` for a ring of `n` slots whose first row is
// at `head` (both below `n`): no division on the hot path.
inline std::size_t ring_slot(std::size_t head, std::size_t i, std::size_t n) noexcept {
  const std::size_t j = head + i;
  return j >= n ? j - n : j;
}

// Rows kept in a ring of slots and read by position from the first row;
// how many are in use is the ring's own (`Self::size`).
template <class Self>
class RowRing {
 public:
  using iterator = RowIterator<Row, Self>;
  using const_iterator = RowIterator<const Row, const Self>;

  Row& operator[](std::size_t i) noexcept { return slots_[ring_slot(head_, i, slots_.size())]; }
  const Row& operator[](std::size_t i) const noexcept { return slots_[ring_slot(head_, i, slots_.size())]; }
  iterator begin() noexcept { return {self(), 0}; }
  iterator end() noexcept { return {self(), self()->size()}; }
  const_iterator begin() const noexcept { return {self(), 0}; }
  const_iterator end() const noexcept { return {self(), self()->size()}; }

 protected:
  // Rotates the slots so that the first row lies in the first slot.
  void unroll() {
    if (head_ == 0) return;
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
    head_ = 0;
  }
  // In a ring whose every slot is in use: the first row leaves and is handed
  // back, and `last` becomes the last row.
  Row turn_up(Row&& last) noexcept {
    Row first = std::exchange(slots_[head_], std::move(last));
    head_ = ring_slot(head_, 1, slots_.size());
    return first;
  }

  std::vector<Row> slots_;
  std::size_t head_ = 0;  // the slot of the first row

 private:
  Self* self() noexcept { return static_cast<Self*>(this); }
  const Self* self() const noexcept { return static_cast<const Self*>(this); }
};

// The visible rows, top first. They are kept in a ring so that a scroll of
// the whole screen, the common case of a program printing lines, turns the
// ring by one row instead of moving every row up.
class Rows : public RowRing<Rows> {
 public:
  std::size_t size() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return slots_.empty(); }

  // The rows in order as a plain vector, for the rare edits that add or
  // remove rows (resizes).
  std::vector<Row>& unrolled() {
    unroll();
    return slots_;
  }
  // The top row leaves and is handed back; `bottom` becomes the last row.
  Row turn_up(Row&& bottom) noexcept { return RowRing::turn_up(std::move(bottom)); }
};

// The scrollback: a double-ended queue of rows, oldest first, kept in a
// ring that grows up to its capacity and then replaces its oldest row, so
// that a full scrollback takes no allocation per row.
class Scrollback : public RowRing<Scrollback> {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Row& front() noexcept { return (*this)[0]; }
  const Row& front() const noexcept { return (*this)[0]; }
  Row& back() noexcept { return (*this)[size_ - 1]; }
  const Row& back() const noexcept { return (*this)[size_ - 1]; }

  // Appends the newest row. With `capacity` rows already held, the oldest
  // is dropped and handed back (its cells can be reused).
  std::optional<Row> push_back(Row&& r, std::size_t capacity);
  // Takes the newest row out (the scrollback must not be empty).
  Row pop_back() noexcept;

 private:
  std::size_t size_ = 0;
};

class Grid;

// The rows shown at the grid's scrollback offset, top first: the newest
// `offset` scrollback rows, then the first rows - offset visible rows.
class VisibleRows {
 public:
  using iterator = RowIterator<const Row, const VisibleRows>;

  explicit VisibleRows(const Grid& g) noexcept : grid_(&g) {}
  std::size_t size() const noexcept;
  const Row& nth(std::size_t n) const noexcept;
  const Row& operator[](std::size_t n) const noexcept { return nth(n); }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  const Grid* grid_;
};

// What a resize does with rows when the row count changes.
enum class RowRule : std::uint8_t {
  // Rows are cut or added at the bottom; none go to or come from the
  // scrollback (the alternate grid).
  AtBottom,
  // The cursor's row stays with the cursor, as the views' terminals keep it:
  // a shrink drops the rows below the cursor first and moves the rows at
  // the top into the scrollback; a grow with the cursor on the bottom row
  // pulls rows back from the scrollback, otherwise adds blank rows below.
  // The saved cursor moves with its row.
  KeepCursorRow,
};

class Grid {
 public:
  Rows rows;
  Scrollback scrollback;  // oldest first
  std::size_t scrollback_len = 0;
  std::size_t scrollback_offset = 0;
  Size size;
  Pos pos;
  Pos saved_pos;
  std::uint16_t scroll_top = 0;
  std::uint16_t scroll_bottom = 0;
  bool origin_mode = false;
  bool saved_origin_mode = false;

  Grid(Size size, std::size_t scrollback_len);

  // Fills an unallocated grid with blank rows; nothing otherwise.
  void allocate_rows();
  // Resizes without reflow: rows are cut or padded on the right; the rule
  // says where rows go or come from when the row count changes. Rows that
  // leave for the scrollback keep their width and wrapped flag.
  void set_size(Size new_size, RowRule rule = RowRule::AtBottom);

  // Scrolls the region up; rows leaving a full-screen region go to the
  // scrollback.
  void scroll_up(std::uint16_t count);
  void scroll_down(std::uint16_t count);
  // Row `first` leaves (handed back), rows first+1..last move up by one and
  // a blank row comes in at `last`.
  Row shift_up(std::size_t first, std::size_t last);
  // Row `last` leaves (handed back), rows first..last-1 move down by one and
  // a blank row comes in at `first`.
  Row shift_down(std::size_t first, std::size_t last);

  void erase_all_forward(const attrs::Attrs& a) noexcept;
  void erase_all_backward(const attrs::Attrs& a) noexcept;
  void erase_all(const attrs::Attrs& a) noexcept;
  void erase_row_forward(const attrs::Attrs& a) noexcept;
  void erase_row_backward(const attrs::Attrs& a) noexcept;
  void erase_row(const attrs::Attrs& a) noexcept;

  void set_scrollback_offset(std::size_t rows_up) noexcept;
  VisibleRows visible_rows() const noexcept { return VisibleRows(*this); }

  Row& current_row() noexcept { return rows[pos.row]; }
  // The saved cursor, its row limited to the screen.
  Pos restored_pos() const noexcept;
  // A blank row of the grid's width, reusing a spare allocation when one is
  // at hand.
  Row blank_row();
  // Keeps a row that leaves the grid for reuse by the next blank row.
  void recycle(Row&& r) noexcept { spare_ = std::move(r); }
  // Clears the wrapped flag of the row above the cursor (the newest
  // scrollback row when the cursor is on row 0).
  void unwrap_row_above() noexcept;
  bool region_is_full_screen() const noexcept {
    return scroll_top == 0 && scroll_bottom == size.rows - 1;
  }

 private:
  // The rows part of a KeepCursorRow resize, before rows are cut or padded.
  void keep_cursor_row(std::uint16_t new_rows);

  // A row that left the grid, kept to be reused as the next blank row.
  Row spare_;
};

}  // namespace termscreen::grid
