// One row of cells. A visible row is exactly as wide as its grid; rows in the
// scrollback keep the width they had when they left the screen.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "termscreen/attrs.hpp"
#include "termscreen/cell.hpp"

namespace termscreen::links {
class Links;
}

namespace termscreen::row {

// A zero-based (row, column) position.
struct Pos {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  friend constexpr bool operator==(const Pos&, const Pos&) = default;
};

class Row {
 public:
  std::vector<cell::Cell> cells;
  // The row's text continues on the next row: the cursor wrapped past its end
  // while text was written.
  bool wrapped = false;

  Row() = default;
  explicit Row(std::uint16_t cols) : cells(cols) {}

  // Bookkeeping that makes clearing a reused row cheap: every cell from
  // `written_end()` on is known to be the default cell. Code that writes
  // cells directly must call `mark_written` (or `mark_all_written`).
  std::size_t written_end() const noexcept { return std::min(written_end_, cells.size()); }
  void mark_written(std::size_t end) noexcept { written_end_ = std::max(written_end_, end); }
  void mark_all_written() noexcept { written_end_ = SIZE_MAX; }
  // Makes every cell the default cell; clears `wrapped`.
  void reset() noexcept;

  std::uint16_t cols() const noexcept { return static_cast<std::uint16_t>(cells.size()); }

  // Clears cell `col` with `a`, taking its wide partner apart (the partner
  // keeps its colours). Erasing the row's last character clears `wrapped`.
  void erase(std::uint16_t col, const attrs::Attrs& a) noexcept;
  // Removes cell `col`, shifting the rest left; the row becomes one cell
  // shorter and the caller pads it. Clears `wrapped`.
  void remove(std::uint16_t col) noexcept;
  // Truncates or pads with default cells; clears `wrapped`.
  void resize(std::uint16_t cols);
  // Clears every cell with `a`; clears `wrapped`.
  void clear(const attrs::Attrs& a) noexcept;
  // The same as `erase` of every column from `from` up to `to` (exclusive),
  // in one pass.
  void erase_range(std::uint16_t from, std::uint16_t to, const attrs::Attrs& a) noexcept;

  // Appends the escape output that draws this row (as row `row_index` of a
  // terminal that starts blank) from `start`, at most `width` cells.
  // `wrapping` says the row above wrapped into this one. `prev_pos` and
  // `prev_attrs` are the terminal's presumed cursor and attributes; a
  // column equal to the row's width means a character was just written into
  // the last column. Returns the new presumed cursor and attributes.
  std::pair<Pos, attrs::Attrs> write_contents_formatted(
      std::string& out, std::uint16_t start, std::uint16_t width, std::uint16_t row_index,
      bool wrapping, std::optional<Pos> prev_pos, std::optional<attrs::Attrs> prev_attrs,
      const links::Links& links) const;

 private:
  void take_apart_partner(std::uint16_t col) noexcept;

  std::size_t written_end_ = SIZE_MAX;
};

}  // namespace termscreen::row
