// Small readers of a screen for the termscreen tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "termscreen/parser.hpp"

namespace termscreen::testing {

// Row text: each cell's contents, an empty cell as a space, the continuation
// of a wide character skipped, trailing spaces cut.
inline std::string row_text(const row::Row& row) {
  std::string s;
  for (const auto& c : row.cells) {
    if (c.is_wide_continuation()) continue;
    if (c.has_contents()) {
      s += c.text_view();
    } else {
      s += ' ';
    }
  }
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// The visible rows of the current grid joined by "|", trailing empty rows cut.
inline std::string screen_text(const screen::Screen& s) {
  std::vector<std::string> rows;
  for (const auto& r : s.current_grid().visible_rows()) rows.push_back(row_text(r));
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += '|';
    out += rows[i];
  }
  return out;
}

inline std::string cursor(const screen::Screen& s) {
  const auto& p = s.current_grid().pos;
  return std::to_string(p.row) + "," + std::to_string(p.col);
}

inline const cell::Cell& cell_at(const screen::Screen& s, std::size_t row, std::size_t col) {
  const auto& rows = s.current_grid().rows;
  if (row >= rows.size()) throw std::out_of_range("no such row");
  return rows[row].cells.at(col);
}

// Everything a snapshot must carry over, for comparing two screens: per cell
// its length byte, text, colours and mode, whether its link is on and the
// link's text; wrapped flags; cursor; modes and the current attributes.
//
// With `as_rebuilt`, the wrapped flag of a row is left out when the next row
// is one run of coloured blank cells: the screen output erases such a row
// with EL from column 0, which unwraps the row above.
inline std::string describe(const screen::Screen& s, bool as_rebuilt = false) {
  std::string out;
  const auto& g = s.current_grid();
  auto coloured_blank_row = [](const row::Row& r) {
    if (r.cells.empty() || r.cells[0].is_default()) return false;
    for (const auto& c : r.cells) {
      if (c.has_contents() || !(c.attrs() == r.cells[0].attrs())) return false;
    }
    return true;
  };
  const auto visible = g.visible_rows();
  auto link_text = [&](std::uint16_t id) -> std::string {
    const auto* l = s.links.get(id);
    return l ? l->params + ";" + l->uri : std::string();
  };
  auto color = [](const attrs::Color& c) {
    switch (c.color_kind()) {
      case attrs::ColorKind::Indexed: return "i" + std::to_string(c.v1);
      case attrs::ColorKind::Rgb:
        return "r" + std::to_string(c.v1) + "." + std::to_string(c.v2) + "." +
               std::to_string(c.v3);
      default: return std::string("d");
    }
  };
  auto attrs_text = [&](const attrs::Attrs& a) {
    return color(a.fgcolor) + "/" + color(a.bgcolor) + "/" + std::to_string(a.mode) + "/" +
           link_text(a.link);
  };
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const auto& r = visible.nth(i);
    bool wrapped = r.wrapped;
    if (as_rebuilt && i + 1 < visible.size() && coloured_blank_row(visible.nth(i + 1))) {
      wrapped = false;
    }
    out += "row " + std::to_string(i) + (wrapped ? " wrapped" : "") + ":";
    for (const auto& c : r.cells) {
      if (c.is_default()) {
        out += " .";
        continue;
      }
      out += " [" + std::to_string(c.len) + " " + std::string(c.text_view()) + " " +
             attrs_text(c.attrs()) + "]";
    }
    out += "\n";
  }
  out += "cursor " + cursor(s) + " modes " + std::to_string(s.modes) + " mouse " +
         std::to_string(static_cast<int>(s.mouse_protocol_mode)) + "/" +
         std::to_string(static_cast<int>(s.mouse_protocol_encoding)) + " attrs " +
         attrs_text(s.attrs) + "\n";
  return out;
}

inline std::string snapshot(const screen::Screen& s) {
  std::string out;
  s.write_contents_formatted(out);
  s.write_input_mode_formatted(out);
  return out;
}

}  // namespace termscreen::testing
