// runner-claim-probe <copies folder>: another runner process on the same
// plugin copies folder, for the claim tests. It claims, writes
// "claim=<claim>" on a line of its own, and holds its locks (they belong to
// its open files) until its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "runner/helpers/claim_text.hpp"
#include "runner/plugins/claim.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: runner-claim-probe <copies folder>\n");
    return 2;
  }
  ombrel_runner::plugins::CopiesClaim claim{argv[1]};
  const std::string text = ombrel_runner::test::claim_text(claim.get());
  std::printf("claim=%s\n", text.c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
