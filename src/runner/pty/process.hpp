// Small pieces shared by the programs the runner starts with posix_spawn
// (common/posix.hpp, start_program): finding the program on the child's PATH,
// and the argument arrays exec takes.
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

}  // namespace ombrel_runner::pty
