// The standard output of a shell command, for the tests that compare with an
// outside program (a Python reference, a tool of the build). Kept apart from
// support.hpp, which nearly every test file includes.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace ombrel_runner::test {

// The command's standard output, without its last line feed.
inline std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace ombrel_runner::test
