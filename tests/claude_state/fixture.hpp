// Temporary folders and files for the agent state reader tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "temp_dir.hpp"

namespace test_support {

namespace fs = std::filesystem;

using ombrel_test::TempDir;

// Replaces an existing file and creates missing parent folders. The bytes go out unchanged,
// including zero bytes and invalid UTF-8, and are flushed when the stream closes on return.
inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Creates the file if needed but not its folder.
inline void append_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives the same empty string as an empty one.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Output of a shell command, nothing when it could not run.
inline std::optional<std::string> run_shell(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  // The command's exit status is dropped, so a failing command still returns what it printed.
  if (::pclose(f) == -1) return std::nullopt;
  return out;
}

inline bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    // Closes the quote, adds an escaped one and opens again: it's becomes 'it'\''s'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs `fn` in a forked child under the user nobody; its exit status (0-255)
// is returned, or -1 when the child could not run.
inline int as_nobody(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. A run that
    // does not start as root keeps its own user.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(254);
    ::_exit(fn());
  }
  int status = 0;
  // A child ended by a signal has no exit status and also gives -1.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Environment variable set for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, since setenv may invalidate the pointer from getenv. An empty old_
    // means the variable was unset, which is not the same as empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline fs::path testdata(const std::string& rel) { return fs::path(OMBREL_TESTDATA_DIR) / rel; }

inline const char* kRealClaude = "agents/claude-code-2.1.328-linux";
inline const char* kRealCodex = "agents/codex-0.169.0-linux";

}  // namespace test_support
