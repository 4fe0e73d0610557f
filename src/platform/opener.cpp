/*
 * Starts the configured opener program for one path with posix_spawn and returns without waiting
 * for it. The program path is shared state behind a mutex and is copied out for each start; the
 * environment is filtered into a fresh pointer list, and the file actions deal with the
 * descriptors.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

extern char** environ;

namespace ombrel_platform {
namespace {

// Variables that carry secrets of the runner and must not reach the opener.
constexpr std::string_view kWithheld[] = {"OMBREL_ENROLL_KEY", "OMBREL_RUNNER_SECRET", "OMBREL_BUS"};

std::mutex program_mutex;
std::string& program_slot() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* program = new std::string("/usr/bin/xdg-open");
  return *program;
}

// The "=" must follow the name directly: "OMBREL_BUS=x" is withheld, "OMBREL_BUS_DIR=x" is passed
// on. The size test keeps the index in range.
bool withheld(const char* entry) {
  const std::string_view e(entry);
  for (auto name : kWithheld)
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return true;
  return false;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

std::string opener_program() {
  std::lock_guard lock(program_mutex);
  return program_slot();
}

void set_opener_program(std::string program) {
  std::lock_guard lock(program_mutex);
  program_slot() = std::move(program);
}

std::expected<pid_t, ombrel_config_common::Error> start_opener(const std::string& path) {
  const std::string program = opener_program();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!withheld(*e)) envp.push_back(*e);
  envp.push_back(nullptr);

  FileActions fa;
  // The posix_spawn calls return the error number instead of setting errno, so rc carries the
  // first failure past the later steps.
  int rc = 0;
  for (int fd = 0; fd <= 2 && rc == 0; ++fd)
    rc = posix_spawn_file_actions_addopen(&fa.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(ombrel_config_common::Error::from_os(std::error_code(rc, std::generic_category())));
  return pid;
}

}  // namespace ombrel_platform
