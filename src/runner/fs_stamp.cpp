/*
 * Looks at a path with a single stat and builds its stamp from the result, so size and time belong
 * to the same moment.
 */
#include "runner/fs_stamp.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace ombrel_runner::fs_stamp {

namespace {

// fmt 9 has no formatter for 128-bit integers on every target.
std::string decimal(unsigned __int128 v) {
  // The largest 128-bit value has 39 digits, so 40 bytes hold it; digits are written from the
  // back.
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

}  // namespace

std::string stamp(const std::string& path) {
  // stat would stop at the NUL and look at a shorter path.
  if (path.find('\0') != std::string::npos) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  unsigned __int128 ms = 0;
  if (st.st_mtim.tv_sec >= 0)
    ms = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000 +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec) / 1'000'000;
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_size), decimal(ms));
}

}  // namespace ombrel_runner::fs_stamp
