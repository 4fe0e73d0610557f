#include "termscreen/row.hpp"

#include <algorithm>

#include "termscreen/links.hpp"
#include "termscreen/term.hpp"

namespace termscreen::row {

void Row::take_apart_partner(std::uint16_t col) noexcept {
  const auto& c = cells[col];
  if (c.is_wide()) {
    if (col + 1u < cells.size()) cells[col + 1u].empty_keep_colours();
  } else if (c.is_wide_continuation()) {
    if (col > 0) cells[col - 1u].empty_keep_colours();
  }
}

void Row::reset() noexcept {
  cell::reset_cells(cells.data(), written_end());
  written_end_ = 0;
  wrapped = false;
}

void Row::erase(std::uint16_t col, const attrs::Attrs& a) noexcept {
  if (col >= cells.size()) return;
  mark_all_written();
  const bool wide = cells[col].is_wide();
  take_apart_partner(col);
  cells[col].clear(a);
  const std::size_t last = cells.size() - 1;
  if ((!wide && col == last) || (wide && col + 1u == last)) wrapped = false;
}

void Row::remove(std::uint16_t col) noexcept {
  if (col >= cells.size()) return;
  mark_all_written();
  take_apart_partner(col);
  cells.erase(cells.begin() + col);
  wrapped = false;
}

void Row::resize(std::uint16_t cols) {
  cells.resize(cols);
  wrapped = false;
}

namespace {

// Clears cells [from, to) with `a`.
void clear_cells(std::vector<cell::Cell>& cells, std::size_t from, std::size_t to,
                 const attrs::Attrs& a) noexcept {
  if (from >= to) return;
  if (a.is_default_look()) {
    cell::reset_cells(cells.data() + from, to - from);
    return;
  }
  for (std::size_t c = from; c < to; ++c) cells[c].clear(a);
}

}  // namespace

void Row::clear(const attrs::Attrs& a) noexcept {
  if (a.is_default_look()) {
    reset();
    return;
  }
  mark_all_written();
  clear_cells(cells, 0, cells.size(), a);
  wrapped = false;
}

void Row::erase_range(std::uint16_t from, std::uint16_t to, const attrs::Attrs& a) noexcept {
  const std::size_t end = std::min<std::size_t>(to, cells.size());
  if (from >= end) return;
  mark_all_written();
  // Inside the range every wide partner is erased anyway: only the two ends
  // can take apart a character that reaches outside.
  if (cells[from].is_wide_continuation() && from > 0) cells[from - 1u].empty_keep_colours();
  const bool last_wide = cells[end - 1].is_wide();
  if (last_wide && end < cells.size()) cells[end].empty_keep_colours();
  // As erasing cell by cell: the row unwraps when its last cell is erased
  // (unless that is a wide character cut at the edge), or a wide character
  // ending in it.
  const std::size_t last = cells.size() - 1;
  if ((end - 1 == last && !cells[last].is_wide()) ||
      (last > 0 && from <= last - 1 && last - 1 < end && cells[last - 1].is_wide())) {
    wrapped = false;
  }
  clear_cells(cells, from, end, a);
}

std::pair<Pos, attrs::Attrs> Row::write_contents_formatted(
    std::string& out, std::uint16_t start, std::uint16_t width, std::uint16_t row_index,
    bool wrapping, std::optional<Pos> prev_pos, std::optional<attrs::Attrs> prev_attrs,
    const links::Links& links) const {
  const std::uint16_t C = cols();
  const std::uint16_t i = row_index;
  Pos pos = prev_pos ? *prev_pos
                     : (wrapping ? Pos{static_cast<std::uint16_t>(i - 1), C} : Pos{i, start});
  // The presumed attributes are followed by pointer (to a cell, or to these
  // two), not copied from cell to cell.
  const attrs::Attrs first = prev_attrs ? *prev_attrs : attrs::Attrs{};
  static const attrs::Attrs kBlank{};
  const attrs::Attrs* cur = &first;
  auto switch_to = [&](const attrs::Attrs& a) {
    if (!(a == *cur)) {
      a.write_escape_code_diff(links, out, *cur);
      cur = &a;
    }
  };

  // The terminal wraps by itself when it waits at the end of the row above.
  auto wraps_from_above = [&](std::uint16_t min_col) {
    return wrapping && i > 0 && pos.row == i - 1 && pos.col >= min_col;
  };

  if (wrapping && start < C && cells[start].is_default()) {
    switch_to(kBlank);
    out += " \b\x1b[X";
    pos = Pos{i, 0};
  }

  bool run_open = false;
  std::uint16_t run_start = 0;
  const attrs::Attrs* run_attrs = nullptr;

  auto close_run = [&](std::uint16_t end_col, bool at_row_end) {
    if (wraps_from_above(C)) {
      if (run_start == 0) {
        out += " \b";
      } else {
        out.append(run_start, ' ');
      }
    } else {
      term::MoveFromTo{pos, Pos{i, run_start}}.write_buf(out);
    }
    switch_to(*run_attrs);
    if (at_row_end) {
      out += "\x1b[K";
    } else {
      term::EraseChar{static_cast<std::uint16_t>(end_col - run_start)}.write_buf(out);
    }
    pos = Pos{i, run_start};
    run_open = false;
  };

  const std::size_t end = std::min<std::size_t>(C, std::size_t{start} + width);
  for (std::size_t cc = start; cc < end; ++cc) {
    const auto c = static_cast<std::uint16_t>(cc);
    const cell::Cell& cell = cells[c];
    const attrs::Attrs& ca = cell.attributes;
    if (run_open && (cell.has_contents() || !(ca == *run_attrs))) close_run(c, false);
    if (cell.is_default()) continue;
    if (!cell.has_contents()) {
      if (!run_open) {
        run_open = true;
        run_start = c;
        run_attrs = &ca;
      }
      continue;
    }
    const bool wide = cell.is_wide();
    if (!(pos.row == i && pos.col == c) && !(c == 0 && wraps_from_above(wide ? C - 1 : C))) {
      term::MoveFromTo{pos, Pos{i, c}}.write_buf(out);
    }
    switch_to(ca);
    if (cell.text_len() == 1) {
      out.push_back(cell.text[0]);
    } else {
      out += cell.text_view();
    }
    pos = Pos{i, static_cast<std::uint16_t>(c + (wide ? 2 : 1))};
    if (wide) ++cc;  // its continuation is not written
  }
  if (run_open) close_run(static_cast<std::uint16_t>(end), true);
  return {pos, *cur};
}

}  // namespace termscreen::row
