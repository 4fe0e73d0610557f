// runner-plugin-fingerprint DIR: prints the fingerprint of a plugin folder as
// the runner computes it, to compare with the value a build bakes in.
#include <cstdio>

#include "runner/plugins/print.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: runner-plugin-fingerprint DIR\n");
    return 2;
  }
  auto print = ombrel_runner::plugins::print::fingerprint(argv[1]);
  if (!print) {
    std::fprintf(stderr, "%s cannot be read: %s\n", argv[1], print.error().text.c_str());
    return 1;
  }
  std::printf("%s\n", print->c_str());
  return 0;
}
