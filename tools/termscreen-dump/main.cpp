// termscreen-dump: feeds standard input into a screen and prints it.
//
//   termscreen-dump [--rows N] [--cols N] [--snapshot]
//
// Without --snapshot: the visible rows as text (one line each, wide
// characters once, empty cells as spaces, trailing blanks cut), then a line
// with the cursor. With --snapshot: only the escape output that rebuilds the
// screen (the screen output followed by the input modes), nothing else.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "termscreen/parser.hpp"

namespace {

int usage() {
  std::fputs("usage: termscreen-dump [--rows N] [--cols N] [--snapshot] < bytes\n", stderr);
  return 2;
}

bool parse_size(const char* text, std::uint16_t& out) {
  unsigned v = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end || v > 65535) return false;  // 0 is raised to 1
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  bool snapshot = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--snapshot") {
      snapshot = true;
    } else if ((arg == "--rows" || arg == "--cols") && i + 1 < argc) {
      if (!parse_size(argv[++i], arg == "--rows" ? rows : cols)) return usage();
    } else {
      return usage();
    }
  }

  termscreen::parser::Parser parser(rows, cols, 1000);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("termscreen-dump: read");
      return 1;
    }
    if (n == 0) break;
    parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }

  const auto& screen = parser.screen();
  std::string out;
  if (snapshot) {
    screen.write_contents_formatted(out);
    screen.write_input_mode_formatted(out);
  } else {
    const auto& grid = screen.current_grid();
    for (const auto& row : grid.visible_rows()) {
      std::string line;
      for (const auto& cell : row.cells) {
        if (cell.is_wide_continuation()) continue;
        if (cell.has_contents()) {
          line += cell.text_view();
        } else {
          line += ' ';
        }
      }
      line.erase(line.find_last_not_of(' ') + 1);
      out += line;
      out += '\n';
    }
    out += "cursor " + std::to_string(grid.pos.row) + "," + std::to_string(grid.pos.col) + "\n";
  }
  return write_all(out) ? 0 : 1;
}
