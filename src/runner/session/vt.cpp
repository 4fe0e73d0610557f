/*
 * Feeds terminal output to a screen model and writes that model back out as escape sequences for
 * views. Output is cut after each erase-scrollback sequence, so that the rebuild which drops the
 * history happens at exactly that point of the stream; `carry_` holds the last bytes of one feed
 * to find a sequence split over two. Feeding, resizing and writing the model run under `guarded`,
 * and a failed feed replaces the whole parser. A snapshot budgets the live screen first, then the
 * main screen, then history, but sends them in the reverse order.
 */
#include "runner/session/vt.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runner/diag.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::vt {

namespace ts = termscreen;
using ts::screen::ALTERNATE_SCREEN;
using ts::screen::HIDE_CURSOR;

namespace {

constexpr std::string_view kEraseScrollback = "\x1b[3J";
constexpr std::string_view kLinkReset = "\x1b]8;;\x1b\\";
constexpr std::string_view kAlternateOn = "\x1b[?1049h";
constexpr std::string_view kAlternateOff = "\x1b[?1049l";
constexpr std::string_view kModeSwitch = kAlternateOn;  // both are this long

// The parser takes rows before columns, the reverse of the order used by the callers here.
std::unique_ptr<ts::parser::Parser> fresh(std::uint16_t cols, std::uint16_t rows) {
  return std::make_unique<ts::parser::Parser>(rows, cols, kScrollback);
}

// A failure inside the model is caught here and never reaches the session.
template <typename F>
bool guarded(F&& f) {
  // On false the callable may have run halfway, so a caller must discard or replace whatever it
  // was filling.
  try {
    f();
    return true;
  } catch (...) {
    return false;
  }
}

// A cell without text but with a look of its own, such as a coloured background, is not blank and
// so survives the trimming of a row's end.
bool blank(const ts::cell::Cell& c) {
  return !c.has_contents() && c.attributes.is_default_look();
}

// `base` is 30 for the foreground and 40 for the background. With base 30, index 1 gives 31, index
// 9 gives 30 + 60 + 9 - 8 = 91, and index 200 gives 38;5;200.
void write_colour(std::string& out, const ts::attrs::Color& c, int base) {
  switch (c.color_kind()) {
    case ts::attrs::ColorKind::Default:
      return;
    case ts::attrs::ColorKind::Indexed:
      if (c.v1 < 8)
        fmt::format_to(std::back_inserter(out), ";{}", base + c.v1);
      else if (c.v1 < 16)
        fmt::format_to(std::back_inserter(out), ";{}", base + 60 + c.v1 - 8);
      else
        fmt::format_to(std::back_inserter(out), ";{};5;{}", base + 8, c.v1);
      return;
    case ts::attrs::ColorKind::Rgb:
      fmt::format_to(std::back_inserter(out), ";{};2;{};{};{}", base + 8, c.v1, c.v2, c.v3);
      return;
  }
}

// Starts from a reset, so the sequence states the full look and nothing from the previous cell has
// to be switched off. Bold in colour 1 comes out as ESC[0;1;31m.
void write_sgr(std::string& out, const ts::attrs::Attrs& a) {
  out += "\x1b[0";
  if (a.intensity() == ts::attrs::Intensity::Bold) out += ";1";
  if (a.intensity() == ts::attrs::Intensity::Dim) out += ";2";
  if (a.italic()) out += ";3";
  if (a.underline()) out += ";4";
  if (a.inverse()) out += ";7";
  write_colour(out, a.fgcolor, 30);
  write_colour(out, a.bgcolor, 40);
  out += 'm';
}

}  // namespace

std::string render_row(const ts::row::Row& row, const ts::links::Links& links) {
  std::string out;
  // A row wider than the screen keeps its text: the views wrap it.
  const std::size_t width = row.cells.size();
  // `last == width` stands for "no cell worth writing": a blank row, or one without cells, renders
  // as an empty string.
  std::size_t last = width;
  for (std::size_t i = width; i-- > 0;)
    if (!blank(row.cells[i])) {
      last = i;
      break;
    }
  if (last == width) return out;
  ts::attrs::Attrs state{};
  std::uint16_t link = 0;
  for (std::size_t i = 0; i <= last; ++i) {
    const auto& c = row.cells[i];
    // The wide character before this cell already fills both columns; writing a space here would
    // shift the rest of the row.
    if (c.is_wide_continuation()) continue;
    links.write_change(out, link, c.attributes.link);
    link = c.attributes.link;
    if (!c.attributes.same_look(state)) {
      write_sgr(out, c.attributes);
      state = c.attributes;
      // Links are followed in `link` alone; `state` records just the look.
      state.link = 0;
    }
    if (c.has_contents())
      out += c.text_view();
    else
      out += ' ';
  }
  // Closes an open link and look at the row's end, so that neither runs on into the next row of
  // the snapshot.
  links.write_change(out, link, 0);
  if (!state.is_default_look()) out += "\x1b[0m";
  return out;
}

Vt::Vt(std::uint16_t cols, std::uint16_t rows) : parser_(fresh(cols, rows)) {}

bool Vt::alternate() const { return parser_->screen().mode(ALTERNATE_SCREEN); }
bool Vt::cursor_hidden() const { return parser_->screen().mode(HIDE_CURSOR); }
std::size_t Vt::scrollback_lines() const {
  return std::min(parser_->screen().grid.scrollback.size(), kScrollback);
}

void Vt::feed_guarded(std::string_view bytes, std::uint16_t cols, std::uint16_t rows) {
  if (bytes.empty()) return;
  // After a failure the rest of these bytes is not fed again.
  if (guarded([&] { parser_->feed(bytes); })) return;
  // The screen is lost; the session carries on with a blank one.
  const bool link_seen = parser_->screen().link_seen;
  parser_ = fresh(cols, rows);
  // `link_seen` decides whether a snapshot writes a link reset before the history, so a model that
  // had seen links hands that on to its replacement.
  if (link_seen) guarded([&] { parser_->feed(kLinkReset); });
}

// Erases the history by leaving it behind: the new parser is fed just the current screen and the
// input modes. The old model stays in place, history included, if either the writing or the
// feeding fails.
void Vt::rebuild() {
  const auto& grid = parser_->screen().current_grid();
  const auto size = grid.size;
  std::string buffer;
  if (!guarded([&] {
        parser_->screen().write_contents_formatted(buffer);
        parser_->screen().write_input_mode_formatted(buffer);
      }))
    return;
  auto replacement = std::make_unique<ts::parser::Parser>(size.rows, size.cols, kScrollback);
  if (!guarded([&] { replacement->feed(buffer); })) return;
  parser_ = std::move(replacement);
}

void Vt::feed(std::string_view bytes, std::uint16_t cols, std::uint16_t rows) {
  // Erase-scrollback sequences that end inside these bytes; one may start in
  // the carry (the last bytes of the previous feed).
  std::size_t from = 0;
  if (!carry_.empty()) {
    // Three bytes from each side are enough, since a four-byte match must then start in the carry.
    // With a carry of `x ESC [` and bytes starting `3J`, the match is at 1 and `end` is 1 + 4 - 3
    // = 2, so `3J` is fed before the rebuild.
    std::string border = carry_;
    border.append(bytes.substr(0, 3));
    const auto p = border.find(kEraseScrollback);
    if (p != std::string::npos && p < carry_.size()) {
      const std::size_t end = p + kEraseScrollback.size() - carry_.size();
      feed_guarded(bytes.substr(0, end), cols, rows);
      rebuild();
      from = end;
    }
  }
  while (true) {
    const auto p = bytes.find(kEraseScrollback, from);
    if (p == std::string_view::npos) break;
    const std::size_t end = p + kEraseScrollback.size();
    // The sequence itself is fed too, and the rebuild comes before the bytes after it, so rows
    // that scroll off later stay in the history.
    feed_guarded(bytes.substr(from, end - from), cols, rows);
    rebuild();
    from = end;
  }
  feed_guarded(bytes.substr(from), cols, rows);

  // Three bytes is one less than the sequence, so one already handled can't be found again at the
  // next feed. Short feeds add up: a carry of `a b ESC` followed by `[3` becomes `ESC [ 3`.
  if (bytes.size() >= 3) {
    carry_.assign(bytes.substr(bytes.size() - 3));
  } else {
    carry_.append(bytes);
    if (carry_.size() > 3) carry_.erase(0, carry_.size() - 3);
  }
}

void Vt::set_size(std::uint16_t cols, std::uint16_t rows) {
  guarded([&] { parser_->set_size(rows, cols); });
}

std::string Vt::snapshot() { return write_snapshot(true); }

std::string Vt::repaint() { return write_snapshot(false); }

std::string Vt::write_snapshot(bool whole) {
  const auto& screen = parser_->screen();
  // A screen's output, written again without links when `too_long` says
  // it does not leave room enough in the frame.
  auto write = [&](auto&& writer, auto&& too_long, std::string& out) {
    if (!guarded([&] { writer(screen, out); })) return false;
    if (too_long(out.size())) {
      // Links are cleared on a copy, because the session's own screen must keep them. If the retry
      // fails, the longer output with links stands.
      std::string retry;
      if (guarded([&] {
            auto copy = std::make_unique<ts::screen::Screen>(screen);
            copy->links.clear();
            writer(*copy, retry);
          }))
        out = std::move(retry);
    }
    return true;
  };

  // The live screen.
  std::string live;
  const auto write_live = [](const ts::screen::Screen& s, std::string& out) {
    s.write_contents_formatted(out);
    s.write_input_mode_formatted(out);
  };
  // The limit matches the ceiling less the mode switch: 47594 + 8 = 47602 is one byte over 47601.
  // A failed write may leave partial text, so it is replaced by clear and home.
  if (!write(write_live, [](std::size_t n) { return n >= kLinkFreeRetryAt; }, live)) live = "\x1b[2J\x1b[H";

  // What the history needs to know.
  const bool alt = screen.mode(ALTERNATE_SCREEN);
  const auto& active = screen.current_grid();
  const std::uint16_t rows = active.size.rows, cols = active.size.cols;
  const bool osc8 = screen.link_seen;

  // Under the alternate screen, the main screen as leaving it will show it:
  // drawn first on the main screen, with the history above it, so that a
  // view shows what a view that watched all along shows once the program
  // leaves. It goes only when it fits beside the live screen.
  std::string main;
  if (alt && whole) {
    // Two switches are counted: the one that opens the snapshot and the one between main and live.
    // With 20000 bytes of live screen, the main screen may take 47601 - 20016 = 27585.
    const std::size_t fixed = 2 * kModeSwitch.size() + live.size();
    const auto too_long = [&](std::size_t n) { return fixed + n > kSnapshotCeiling; };
    const auto write_main = [](const ts::screen::Screen& s, std::string& out) { s.write_main_formatted(out); };
    // The size is checked again because the version without links may still be too long.
    if (!write(write_main, too_long, main) || too_long(main.size())) main.clear();
  }

  // History rows, newest first while they fit the room.
  std::vector<std::string> history;
  if (whole && (!alt || !main.empty())) {
    // Counts what surrounds the rows: 5 bytes for the return and reset, two for each newline that
    // scrolls the history away, and 7 for the link reset. For 24 rows with links that is 5 + 46 +
    // 7 = 58.
    const std::size_t overhead = 5 + 2 * static_cast<std::size_t>(std::max<int>(rows - 1, 0)) + (osc8 ? 7 : 0);
    const std::size_t used = overhead + live.size() + main.size() + kModeSwitch.size() * (alt ? 2 : 1);
    const std::size_t room = used > kSnapshotCeiling ? 0 : kSnapshotCeiling - used;
    const auto& back = screen.grid.scrollback;
    const std::size_t total = std::min(back.size(), kScrollback);
    std::size_t taken = 0;
    std::vector<std::string> newest_first;
    if (!guarded([&] {
          for (std::size_t k = 0; k < total; ++k) {
            std::string row = render_row(back[back.size() - 1 - k], screen.links);
            // The two extra bytes are the row's line break, counted even for rows that are later
            // joined. The loop stops only after a row has gone over the room, so the list can hold
            // one row too many.
            taken += row.size() + 2;
            newest_first.push_back(std::move(row));
            if (taken > room) break;
          }
        }))
      newest_first.clear();
    if (diag::ATTACH_LOG.active())
      log::info(log::kSession, "history_lines: harvest",
                {{"session", label}, {"total", total}, {"rows", std::max<std::uint16_t>(rows, 1)},
                 {"cols", cols}, {"returned", newest_first.size()}, {"taken", taken}, {"room", room}});
    history.assign(std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend()));
    // Drops the oldest rows until the rest fits. With room for 100 bytes and rows of 60 each, the
    // loop above collected two and one is dropped here.
    std::size_t sum = 0;
    for (const auto& r : history) sum += r.size() + 2;
    std::size_t drop = 0;
    while (sum > room && drop < history.size()) sum -= history[drop++].size() + 2;
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(drop));
  }

  // Assembly.
  std::string out(alt && main.empty() ? kAlternateOn : kAlternateOff);
  if (!history.empty()) {
    out += "\r\x1b[0m";
    if (osc8) out += kLinkReset;
    const auto& back = screen.grid.scrollback;
    // Lines up `history[i]` with its source row, whose `wrapped` flag is needed below.
    const std::size_t first_index = back.size() - history.size();  // the oldest kept row
    for (std::size_t i = 0; i < history.size(); ++i) {
      out += history[i];
      // A row that continues on the next one is joined to it, whatever its
      // width: the views' terminals rewrap the text the same way.
      const bool continued = back[first_index + i].wrapped;
      const bool last = i + 1 == history.size();
      const bool next_empty = last || history[i + 1].empty();
      if (!(continued && !last && !next_empty)) out += "\r\n";
    }
    for (int i = 0; i < rows - 1; ++i) out += "\r\n";
  }
  if (!main.empty()) {
    out += main;
    out += kAlternateOn;
  }
  out += live;

  // The ceiling.
  if (out.size() <= kSnapshotCeiling) return out;
  // Reached only when the live screen is too long by itself, as main and history were cut to the
  // room left. The blank screen still selects the right one of the two screens.
  log::warn(log::kSession, "snapshot over the wire ceiling — sent a blank screen instead",
            {{"session", label}, {"bytes", out.size()}, {"live", live.size()}, {"history", history.size()},
             {"alt", alt}, {"rows", rows}, {"cols", cols}, {"ceiling", kSnapshotCeiling}});
  return std::string(alt ? kAlternateOn : kAlternateOff) + "\x1b[2J\x1b[H";
}

}  // namespace ombrel_runner::vt
