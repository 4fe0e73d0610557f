/*
 * Keeps a start request in one process-wide record under a mutex, and `relaunch_if_requested`
 * turns it into an exec. A later request replaces an earlier one; a cancel clears the program but
 * keeps the arguments.
 */
#include "client_core/update/relaunch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ombrel_client_core::update {

namespace {

struct Pending {
  std::mutex m;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> program;
};

Pending& pending() {
  static auto* p = new Pending;  // used from exit handlers: never destroyed
  return *p;
}

}  // namespace

void remember_arguments(std::vector<std::string> args) {
  std::lock_guard lock(pending().m);
  pending().args = std::move(args);
}

void request_relaunch(std::filesystem::path program) {
  std::lock_guard lock(pending().m);
  pending().program = std::move(program);
}

std::optional<std::filesystem::path> requested_relaunch() {
  std::lock_guard lock(pending().m);
  return pending().program;
}

void cancel_relaunch() {
  std::lock_guard lock(pending().m);
  pending().program.reset();
}

void relaunch_if_requested() {
  std::vector<std::string> args;
  std::string program;
  {
    std::lock_guard lock(pending().m);
    if (!pending().program) return;
    program = pending().program->native();
    args = pending().args;
  }
  // The pointers lead into `program` and `args`, which must stay unchanged until the exec. The
  // program's path serves as argv[0], and the null ends the list.
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful exec discards what stdio still has buffered, so the output streams are flushed
  // first.
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "ombrel: cannot start the updated program %s: %s\n", program.c_str(), std::strerror(errno));
}

}  // namespace ombrel_client_core::update
