// libFuzzer target: arbitrary bytes, cut at arbitrary points, into a screen
// that is resized and written out along the way. Built only by hand, with
// clang and its fuzzer runtime (it is not part of the test executable):
//
//   clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined
//     -DTERMSCREEN_FUZZ -Isrc tests/termscreen/fuzz/feed_fuzz.cpp
//     src/termscreen/*.cpp -lutf8proc -o /tmp/termscreen_fuzz
//   /tmp/termscreen_fuzz -max_total_time=60
#ifdef TERMSCREEN_FUZZ

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "termscreen/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The first bytes choose the size and how the rest is cut.
  const auto rows = static_cast<std::uint16_t>(data[0] % 40);
  const auto cols = static_cast<std::uint16_t>(data[1] % 100);
  const std::size_t step = 1 + data[2];
  termscreen::parser::Parser p(rows, cols, 50);
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  bool resized = false;
  while (!rest.empty()) {
    const std::size_t n = std::min(step, rest.size());
    p.feed(rest.substr(0, n));
    rest.remove_prefix(n);
    if (!resized && n > 0 && static_cast<unsigned char>(rest.empty() ? 0 : rest[0]) == 0xff) {
      p.set_size(static_cast<std::uint16_t>(cols % 30), static_cast<std::uint16_t>(rows + 3));
      resized = true;
    }
  }
  std::string out;
  p.screen().write_contents_formatted(out);
  p.screen().write_input_mode_formatted(out);
  termscreen::parser::Parser fresh(p.screen().size().rows, p.screen().size().cols, 0);
  fresh.feed(out);
  return 0;
}

#endif
