/*
 * Checks a client's program path in two stages, first the text alone and then the file it resolves
 * to, and returns at the first failure.
 */
#include "runner/ws/requests/verify_program.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "common/text.hpp"
#include "runner/browse/path_tests.hpp"

namespace ombrel_runner::ws::conn {

std::expected<std::string, std::string> verify_program(std::string_view raw) {
  const std::string path(ombrel_config_common::trim(raw));
  if (path.empty()) return std::unexpected("program path must not be empty");
  if (browse::has_dangerous_prefix(path)) return std::unexpected("program path rejected (UNC/device path)");
  // c_str() ends at the first NUL, so without this test "/bin/sh", a NUL and "x" would resolve as
  // "/bin/sh".
  if (path.find('\0') != std::string::npos) return std::unexpected("program not found");
  // With a null buffer realpath allocates the result by malloc, hence free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected("program not found");
  struct stat st {};
  if (::stat(real.get(), &st) != 0) return std::unexpected("cannot stat program");
  if (!S_ISREG(st.st_mode)) return std::unexpected("program is not a regular file");
  // Looked at again for the execute bits: a file swapped meanwhile for
  // something else is not taken for the one checked above.
  struct stat again {};
  // Mode 0644 has no bit of 0111 and is refused; 0744 leaves 0100 and passes.
  if (::stat(real.get(), &again) != 0 || !S_ISREG(again.st_mode) || (again.st_mode & 0111) == 0)
    return std::unexpected("program is not executable");
  return ombrel_config_common::lossy_utf8(real.get());
}

}  // namespace ombrel_runner::ws::conn
