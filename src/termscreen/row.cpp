#include "termscreen/row.hpp"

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

void Row::erase(std::uint16_t col, const attrs::Attrs& a) noexcept {
  if (col >= cells.size()) return;
  const bool wide = cells[col].is_wide();
  take_apart_partner(col);
  cells[col].clear(a);
  const std::size_t last = cells.size() - 1;
  if ((!wide && col == last) || (wide && col + 1u == last)) wrapped = false;
}

void Row::remove(std::uint16_t col) noexcept {
  if (col >= cells.size()) return;
  take_apart_partner(col);
  cells.erase(cells.begin() + col);
  wrapped = false;
}

void Row::resize(std::uint16_t cols) {
  cells.resize(cols);
  wrapped = false;
}

void Row::clear(const attrs::Attrs& a) noexcept {
  for (auto& c : cells) c.clear(a);
  wrapped = false;
}

std::pair<Pos, attrs::Attrs> Row::write_contents_formatted(
    std::string& out, std::uint16_t start, std::uint16_t width, std::uint16_t row_index,
    bool wrapping, std::optional<Pos> prev_pos, std::optional<attrs::Attrs> prev_attrs,
    const links::Links& links) const {
  const std::uint16_t C = cols();
  const std::uint16_t i = row_index;
  Pos pos = prev_pos ? *prev_pos
                     : (wrapping ? Pos{static_cast<std::uint16_t>(i - 1), C} : Pos{i, start});
  attrs::Attrs cur = prev_attrs ? *prev_attrs : attrs::Attrs{};
  const attrs::Attrs blank{};

  // The terminal wraps by itself when it waits at the end of the row above.
  auto wraps_from_above = [&](std::uint16_t min_col) {
    return wrapping && i > 0 && pos.row == i - 1 && pos.col >= min_col;
  };

  if (wrapping && start < C && cells[start].is_default()) {
    if (!(cur == blank)) {
      blank.write_escape_code_diff(links, out, cur);
      cur = blank;
    }
    out += " \b\x1b[X";
    pos = Pos{i, 0};
  }

  bool run_open = false;
  std::uint16_t run_start = 0;
  attrs::Attrs run_attrs{};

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
    if (!(run_attrs == cur)) {
      run_attrs.write_escape_code_diff(links, out, cur);
      cur = run_attrs;
    }
    if (at_row_end) {
      out += "\x1b[K";
    } else {
      term::EraseChar{static_cast<std::uint16_t>(end_col - run_start)}.write_buf(out);
    }
    pos = Pos{i, run_start};
    run_open = false;
  };

  const std::size_t end = std::min<std::size_t>(C, std::size_t{start} + width);
  bool skip_next = false;
  for (std::size_t cc = start; cc < end; ++cc) {
    const auto c = static_cast<std::uint16_t>(cc);
    if (skip_next) {
      skip_next = false;
      continue;
    }
    const cell::Cell& cell = cells[c];
    const attrs::Attrs& ca = cell.attrs();
    if (run_open && (cell.has_contents() || !(ca == run_attrs))) close_run(c, false);
    if (cell.is_default()) continue;
    if (!cell.has_contents()) {
      if (!run_open) {
        run_open = true;
        run_start = c;
        run_attrs = ca;
      }
      continue;
    }
    const bool wide = cell.is_wide();
    const bool no_move = c == 0 && wraps_from_above(wide ? C - 1 : C);
    if (!no_move && !(pos == Pos{i, c})) term::MoveFromTo{pos, Pos{i, c}}.write_buf(out);
    if (!(ca == cur)) {
      ca.write_escape_code_diff(links, out, cur);
      cur = ca;
    }
    out += cell.text_view();
    pos = Pos{i, static_cast<std::uint16_t>(c + (wide ? 2 : 1))};
    if (wide) skip_next = true;
  }
  if (run_open) close_run(static_cast<std::uint16_t>(end), true);
  return {pos, cur};
}

}  // namespace termscreen::row
