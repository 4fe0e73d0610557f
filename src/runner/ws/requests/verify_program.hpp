// The check of a program path that a client wants a session type to run.
//
// The path must name an executable regular file on this machine; the answer
// is the file's canonical path (links followed, "." and ".." removed), or a
// text for the client. The check only reads file status: it never opens,
// runs or changes the file, and it looks at the permission bits only, not at
// whether this user may execute the file. It blocks on the file system: run
// it on the blocking worker pool.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ombrel_runner::ws::conn {

// In this order, the first failing check answering:
//   "program path must not be empty"            blank after trimming
//   "program path rejected (UNC/device path)"   device or network prefix, "//"
//   "program not found"                         no canonical form (a NUL included)
//   "cannot stat program"
//   "program is not a regular file"
//   "program is not executable"                 no execute bit (mask 0111)
std::expected<std::string, std::string> verify_program(std::string_view program);

}  // namespace ombrel_runner::ws::conn
