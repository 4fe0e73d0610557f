// Small pieces shared by the programs the runner starts with fork and exec:
// finding the program on the child's PATH, and the child's first steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_runner::pty {

// The file exec will run: a program with a "/" as it stands; otherwise the
// first executable regular file of that name in the PATH entries (an empty
// entry is the working folder). None when nothing is found.
std::optional<std::string> find_program(std::string_view program, const std::optional<std::string>& path);

// Argument or environment strings as a null-terminated array for execve; the
// strings must outlive it.
std::vector<char*> c_strings(std::vector<std::string>& strings);

// In a forked child, before exec: every signal back to its default action
// and none blocked (the runner ignores or blocks some). Async-signal-safe.
void child_reset_signals();

// In a forked child: closes every descriptor from `first` up. Async-signal-safe.
void child_close_from(int first);

// In a forked child: writes errno to the report pipe and exits with 127.
[[noreturn]] void child_fail(int report_fd);

// In the parent: reads the exec report pipe to its end. 0 when exec worked
// (the pipe closed on exec), else the child's errno.
int read_exec_report(int report_fd);

}  // namespace ombrel_runner::pty
