/*
 * Turns the tokenizer's callbacks into changes of one screen. The handler holds nothing but a
 * reference to that screen, so all that must outlast a sequence (cursor, modes, attributes, link)
 * lives there. Control sequences fan out from csi_dispatch: simple ones act on the screen or its
 * current grid at once, "m" goes to sgr, and private "h" and "l" go to set_private_modes. Erasing
 * uses the attributes that earlier SGR sequences left behind, so the order of sequences matters.
 * Whatever is not recognised falls through without effect.
 */
#include "termscreen/perform.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace termscreen::perform {

using attrs::Color;
using attrs::Intensity;
using screen::Screen;

namespace {

// Only the first number of a group counts: for "5:3;7", index 0 gives 5 and index 1 gives 7. A
// missing group gives 0, so callers cannot tell it from a written 0.
std::uint16_t group_value(const Params& p, std::size_t index) noexcept {
  std::size_t i = 0;
  for (auto g : p) {
    if (i++ == index) return g[0];
  }
  return 0;
}

}  // namespace

std::uint16_t canonicalize_params_1(const Params& params, std::uint16_t d) noexcept {
  const std::uint16_t v = group_value(params, 0);
  return v == 0 ? d : v;
}

std::pair<std::uint16_t, std::uint16_t> canonicalize_params_2(const Params& params,
                                                              std::uint16_t d1,
                                                              std::uint16_t d2) noexcept {
  const std::uint16_t a = group_value(params, 0);
  const std::uint16_t b = group_value(params, 1);
  return {a == 0 ? d1 : a, b == 0 ? d2 : b};
}

// Nothing is ordered or limited here: on 24 rows "5" gives {5, 24}, but "20;10" is passed on as
// {20, 10}.
std::pair<std::uint16_t, std::uint16_t> canonicalize_params_decstbm(const Params& params,
                                                                    std::uint16_t rows) noexcept {
  const std::uint16_t t = group_value(params, 0);
  const std::uint16_t b = group_value(params, 1);
  return {t == 0 ? std::uint16_t{1} : t, b == 0 ? rows : b};
}

// --- Text and controls ------------------------------------------------------

void Perform::print(char32_t c) noexcept {
  // A U+FFFD that was properly encoded in the input arrives as the same code point and is dropped
  // too.
  if (c == 0xfffd) return;  // stands for input that was not valid UTF-8
  screen_.text(c);
}

void Perform::print_ascii(std::string_view run) noexcept { screen_.text_ascii(run); }

void Perform::execute(std::uint8_t byte) noexcept {
  switch (byte) {
    case 0x08: screen_.bs(); break;
    case 0x09: screen_.ht(); break;
    case 0x0a:
    case 0x0b:
    case 0x0c: screen_.index(); break;
    case 0x0d: screen_.cr(); break;
    default: break;  // BEL and the rest, C1 included
  }
}

void Perform::esc_dispatch(std::span<const std::uint8_t> intermediates,
                           std::uint8_t final) noexcept {
  // Without this, ESC # 8 would be run as ESC 8 and restore the cursor, because only the final
  // byte is looked at below.
  if (!intermediates.empty()) return;  // character sets and the like
  switch (final) {
    case '7': screen_.save_cursor(); break;
    case '8': screen_.restore_cursor(); break;
    case '=': screen_.set_mode(screen::APPLICATION_KEYPAD, true); break;
    case '>': screen_.set_mode(screen::APPLICATION_KEYPAD, false); break;
    case 'M': screen_.reverse_index(); break;
    case 'c': screen_.ris(); break;
    default: break;
  }
}

// --- Control sequences ---------------------------------------------------------

void Perform::csi_dispatch(const Params& params, std::span<const std::uint8_t> intermediates,
                           bool /*overflow*/, std::uint8_t final) noexcept {
  // Both are references to live state: the grid is looked up for each sequence because a mode
  // change can switch screens, and erased cells take the attributes in force now. The overflow
  // flag is not used, so a sequence with too many numbers runs on those that were kept.
  screen::Grid& g = screen_.current_grid();
  const attrs::Attrs& a = screen_.attrs;
  if (!intermediates.empty()) {
    // Other markers must stop here, or CSI > 4 m would reach the plain "m" below and set
    // underline.
    if (intermediates[0] != '?') return;
    switch (final) {
      case 'J':
        // The private forms of J and K make the same grid calls as the plain ones further down.
        switch (group_value(params, 0)) {
          case 0: g.erase_all_forward(a); break;
          case 1: g.erase_all_backward(a); break;
          case 2: g.erase_all(a); break;
          default: break;
        }
        break;
      case 'K':
        switch (group_value(params, 0)) {
          case 0: g.erase_row_forward(a); break;
          case 1: g.erase_row_backward(a); break;
          case 2: g.erase_row(a); break;
          default: break;
        }
        break;
      case 'h': set_private_modes(params, true); break;
      case 'l': set_private_modes(params, false); break;
      default: break;
    }
    return;
  }

  // A count is never below 1, which is what lets "G" and "d" subtract 1 without wrapping below
  // zero.
  const auto n = [&] { return canonicalize_params_1(params, 1); };
  const unsigned C = g.size.cols;
  const unsigned R = g.size.rows;
  switch (final) {
    case '@': screen_.ich(n()); break;
    case 'A': screen_.cuu(n()); break;
    case 'B': screen_.cud(n()); break;
    // The sum is made in unsigned, so a count of 65535 cannot wrap 16 bits before it is limited:
    // column 78 plus 5 on 80 columns stops at 79. C - 1 relies on the grid having at least one
    // column.
    case 'C': g.pos.col = static_cast<std::uint16_t>(std::min(g.pos.col + unsigned{n()}, C - 1)); break;
    // Signed arithmetic lets the difference go negative before it is raised to 0: column 3 minus 5
    // is -2 and becomes 0.
    case 'D': g.pos.col = static_cast<std::uint16_t>(std::max(int{g.pos.col} - n(), 0)); break;
    case 'E': screen_.cnl(n()); break;
    case 'F': screen_.cpl(n()); break;
    // The parameter is one-based and the stored column zero-based: 10 becomes column 9, and 200 on
    // 80 columns becomes 79.
    case 'G': g.pos.col = static_cast<std::uint16_t>(std::min(n() - 1u, C - 1)); break;
    case 'H': {
      // Row and column are still one-based when handed to cup, unlike the positions written
      // straight into the grid.
      auto [row, col] = canonicalize_params_2(params, 1, 1);
      screen_.cup(row, col);
      break;
    }
    case 'J':
      switch (canonicalize_params_1(params, 0)) {
        case 0: g.erase_all_forward(a); break;
        case 1: g.erase_all_backward(a); break;
        case 2: g.erase_all(a); break;
        default: break;  // 3 (scrollback) included
      }
      break;
    case 'K':
      switch (canonicalize_params_1(params, 0)) {
        case 0: g.erase_row_forward(a); break;
        case 1: g.erase_row_backward(a); break;
        case 2: g.erase_row(a); break;
        default: break;
      }
      break;
    case 'L': screen_.il(n()); break;
    case 'M': screen_.dl(n()); break;
    case 'P': screen_.dch(n()); break;
    case 'S': g.scroll_up(n()); break;
    case 'T': g.scroll_down(n()); break;
    case 'X': screen_.ech(n()); break;
    case 'd': g.pos.row = static_cast<std::uint16_t>(std::min(n() - 1u, R - 1)); break;
    case 'm': sgr(params); break;
    case 'r': {
      auto [top, bottom] = canonicalize_params_decstbm(params, static_cast<std::uint16_t>(R));
      screen_.decstbm(top, bottom);
      break;
    }
    default: break;  // window operations ("t") and everything else
  }
}

void Perform::set_private_modes(const Params& params, bool set) noexcept {
  using screen::MouseEncoding;
  using screen::MouseMode;
  // One field holds the mouse mode, so the last one set wins, and a reset counts only for the mode
  // in force: after 1000 and then 1003 are set, resetting 1000 leaves AnyEvent on.
  auto mouse_mode = [&](MouseMode m) {
    if (set) {
      screen_.mouse_protocol_mode = m;
    } else if (screen_.mouse_protocol_mode == m) {
      screen_.mouse_protocol_mode = MouseMode::Off;
    }
  };
  auto mouse_encoding = [&](MouseEncoding e) {
    if (set) {
      screen_.mouse_protocol_encoding = e;
    } else if (screen_.mouse_protocol_encoding == e) {
      screen_.mouse_protocol_encoding = MouseEncoding::Default;
    }
  };
  // Each group is one mode, applied from left to right, so "?1000;1006h" sets both a mouse mode
  // and an encoding. Groups joined by ":" are skipped.
  for (auto group : params) {
    if (group.size() != 1) continue;
    switch (group[0]) {
      case 1: screen_.set_mode(screen::APPLICATION_CURSOR, set); break;
      case 6: {
        // The grid is fetched here and not before the loop, since an earlier mode in the same list
        // may have switched screens. Changing origin mode also moves the cursor home: to the top
        // of the scroll region when set, to row 0 when reset.
        screen::Grid& g = screen_.current_grid();
        g.origin_mode = set;
        g.pos = {set ? g.scroll_top : std::uint16_t{0}, 0};
        break;
      }
      case 9: mouse_mode(MouseMode::X10); break;
      // The flag records hiding, so the value is inverted: "?25h" clears it.
      case 25: screen_.set_mode(screen::HIDE_CURSOR, !set); break;
      case 47:
        if (set) {
          screen_.enter_alternate_screen();
        } else {
          screen_.set_mode(screen::ALTERNATE_SCREEN, false);
        }
        break;
      case 1000: mouse_mode(MouseMode::Normal); break;
      case 1002: mouse_mode(MouseMode::ButtonEvent); break;
      case 1003: mouse_mode(MouseMode::AnyEvent); break;
      case 1005: mouse_encoding(MouseEncoding::Utf8); break;
      case 1006: mouse_encoding(MouseEncoding::Sgr); break;
      case 1004: screen_.set_mode(screen::FOCUS_REPORTING, set); break;
      case 1049:
        if (set) {
          screen_.enter_alternate_screen_1049();
        } else {
          screen_.leave_alternate_screen_1049();
        }
        break;
      case 2004: screen_.set_mode(screen::BRACKETED_PASTE, set); break;
      default: break;
    }
  }
}

// Drawing attributes. A malformed extended colour stops the whole SGR, but
// what came before it stays in effect.
void Perform::sgr(const Params& params) noexcept {
  // Changes go straight into the live attributes, so an early return keeps them: "1;38;5;300;4"
  // sets bold, stops at 300 and never reaches underline.
  attrs::Attrs& a = screen_.attrs;
  // No numbers at all means the same as 0. Colours and mode bits are reset, but the link stays, as
  // it is changed by OSC 8 and not by SGR.
  if (params.empty()) {
    a.fgcolor = {};
    a.bgcolor = {};
    a.mode = 0;
    return;
  }
  // The groups as (first number, length) pairs, made in one pass.
  struct GroupView {
    const std::uint16_t* p;
    std::uint8_t n;
    std::size_t size() const noexcept { return n; }
    std::uint16_t operator[](std::size_t i) const noexcept { return p[i]; }
  };
  // Every group has at least one number, so kMaxParams entries suffice. Entries from count on are
  // uninitialised and must not be read.
  std::array<GroupView, parser::kMaxParams> groups;
  std::size_t count = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    // The first number always opens a group, so count is at least 1 when a joined number extends
    // the last one. "38:2:1:2:3;4" gives two groups, of lengths 5 and 1.
    if (i > 0 && params.joined(i)) {
      ++groups[count - 1].n;
    } else {
      groups[count++] = {&params.number_ref(i), 1};
    }
  }

  // The semicolon form needs each operand to exist and stand alone; this checks the bound before
  // reading the group.
  auto single = [&](std::size_t i) { return i < count && groups[i].size() == 1; };
  for (std::size_t i = 0; i < count; ++i) {
    const GroupView g = groups[i];
    if (g.size() == 1) {
      const std::uint16_t v = g[0];
      switch (v) {
        case 0:
          a.fgcolor = {};
          a.bgcolor = {};
          a.mode = 0;
          break;
        case 1: a.set_intensity(Intensity::Bold); break;
        case 2: a.set_intensity(Intensity::Dim); break;
        case 3: a.set_bit(attrs::kItalic, true); break;
        case 4: a.set_bit(attrs::kUnderline, true); break;
        case 7: a.set_bit(attrs::kInverse, true); break;
        case 22: a.set_intensity(Intensity::Normal); break;
        case 23: a.set_bit(attrs::kItalic, false); break;
        case 24: a.set_bit(attrs::kUnderline, false); break;
        case 27: a.set_bit(attrs::kInverse, false); break;
        case 39: a.fgcolor = {}; break;
        case 49: a.bgcolor = {}; break;
        case 38:
        case 48: {
          Color& target = v == 38 ? a.fgcolor : a.bgcolor;
          if (!single(i + 1)) return;
          const std::uint16_t kind = groups[i + 1][0];
          if (kind == 5) {
            if (!single(i + 2) || groups[i + 2][0] > 255) return;
            target = Color::indexed(static_cast<std::uint8_t>(groups[i + 2][0]));
            // Skips the operands so that they are not read as codes of their own: in "38;5;1" the
            // 1 is a palette index, not bold. The loop's own step moves past the last one.
            i += 2;
          } else if (kind == 2) {
            // All three components are checked before the colour is written, so a bad one leaves
            // the old colour whole.
            for (std::size_t j = 2; j <= 4; ++j) {
              if (!single(i + j) || groups[i + j][0] > 255) return;
            }
            target = Color::rgb(static_cast<std::uint8_t>(groups[i + 2][0]),
                                static_cast<std::uint8_t>(groups[i + 3][0]),
                                static_cast<std::uint8_t>(groups[i + 4][0]));
            i += 4;
          } else {
            return;
          }
          break;
        }
        default:
          if (v >= 30 && v <= 37) {
            a.fgcolor = Color::indexed(static_cast<std::uint8_t>(v - 30));
          } else if (v >= 40 && v <= 47) {
            a.bgcolor = Color::indexed(static_cast<std::uint8_t>(v - 40));
          } else if (v >= 90 && v <= 97) {
            // The bright colours follow the eight basic ones in the palette: 31 gives index 1, 91
            // gives index 9.
            a.fgcolor = Color::indexed(static_cast<std::uint8_t>(v - 90 + 8));
          } else if (v >= 100 && v <= 107) {
            a.bgcolor = Color::indexed(static_cast<std::uint8_t>(v - 100 + 8));
          }
          break;  // blink, hidden, strike-through and the rest are not kept
      }
      continue;
    }
    // Colon groups: 38:5:N, 48:5:N, 38:2:R:G:B, 48:2:R:G:B.
    const bool colour = g[0] == 38 || g[0] == 48;
    // Other colon groups are skipped whole, so "4:3" does not set underline.
    if (!colour) continue;
    Color& target = g[0] == 38 ? a.fgcolor : a.bgcolor;
    // A colour group of another length or kind is passed over and the loop goes on, whereas a
    // component above 255 ends the SGR.
    if (g.size() == 3 && g[1] == 5) {
      if (g[2] > 255) return;
      target = Color::indexed(static_cast<std::uint8_t>(g[2]));
    } else if (g.size() == 5 && g[1] == 2) {
      if (g[2] > 255 || g[3] > 255 || g[4] > 255) return;
      target = Color::rgb(static_cast<std::uint8_t>(g[2]), static_cast<std::uint8_t>(g[3]),
                          static_cast<std::uint8_t>(g[4]));
    }
  }
}

// --- Operating system commands -----------------------------------------------

void Perform::osc_dispatch(std::span<const std::string_view> fields, bool truncated) noexcept {
  if (fields.empty() || fields[0] != "8") return;  // titles, clipboard and the rest
  if (truncated) {
    // Its end was not kept: whatever link it named is not to be trusted.
    screen_.link_seen = true;
    screen_.attrs.link = 0;
    return;
  }
  // Closing a link, "8;;", still has three fields, the last two empty, and goes on with an empty
  // URI. With fewer fields the current link stays as it is.
  if (fields.size() < 3) return;
  // The URI is every field from the third on, joined again with ";". One
  // longer than a link may be is passed cut at one byte over the limit,
  // which is enough to have it refused.
  std::array<char, links::kMaxUri + 1> uri;
  std::size_t len = 0;
  // Checking len first guarantees room for the ";". If that takes the last byte, take is 0 and the
  // loop ends. "8;;a;b" is rebuilt as "a;b".
  for (std::size_t i = 2; i < fields.size() && len < uri.size(); ++i) {
    if (i > 2) uri[len++] = ';';
    const std::size_t take = std::min(fields[i].size(), uri.size() - len);
    std::memcpy(uri.data() + len, fields[i].data(), take);
    len += take;
  }
  // The last argument is false once all 16 fields are used, because the tokenizer drops any
  // further ";" and the joined URI may then differ from what was sent. The URI view points into a
  // local array, so it is valid only during this call.
  screen_.osc8(fields[1], std::string_view(uri.data(), len),
               fields.size() < parser::kMaxOscFields);
}

}  // namespace termscreen::perform
