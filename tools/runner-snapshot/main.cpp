// Feeds standard input into a session's screen copy and prints the snapshot
// a newly attached view would get, and nothing else.
//
//   runner-snapshot [--cols N] [--rows N] < stream > snapshot
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runner/session/vt.hpp"

int main(int argc, char** argv) {
  std::uint16_t cols = 80, rows = 24;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const auto v = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    if (opt == "--cols") cols = v;
    if (opt == "--rows") rows = v;
  }
  ombrel_runner::vt::Vt vt(cols, rows);
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    vt.feed(std::string_view(buf, static_cast<std::size_t>(n)), cols, rows);
  }
  const std::string snap = vt.snapshot();
  std::size_t off = 0;
  while (off < snap.size()) {
    const ssize_t n = ::write(1, snap.data() + off, snap.size() - off);
    if (n <= 0) return 1;
    off += static_cast<std::size_t>(n);
  }
  return 0;
}
