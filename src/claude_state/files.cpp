/*
 * The readers go through open_regular, which returns an owning descriptor along with the metadata
 * of that same descriptor, so type and size describe the file really opened. read_whole and
 * read_range collect bytes with read_all, while read_first_line and for_each_line run their own
 * loops because they look for line feeds. The reported size serves for reserving memory and for an
 * early refusal; the end of the data is found by reading, as a file may change size meanwhile.
 */
#include "claude_state/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "claude_state/text.hpp"
#include "common/posix.hpp"
#include "common/text.hpp"

namespace ombrel_claude_state::files {

// Integer division drops the rest: 1 s and 999,999,999 ns give 1999.
std::optional<std::int64_t> FileTime::ms_since_epoch() const {
  if (sec < 0) return std::nullopt;
  return sec * 1000 + nsec / 1'000'000;
}

namespace {

FileMeta meta_of(const struct ::stat& st) {
  FileMeta m;
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  m.regular = S_ISREG(st.st_mode);
  m.directory = S_ISDIR(st.st_mode);
  return m;
}

using ombrel_config_common::posix::Fd;

// Opens a regular file for reading without blocking on FIFOs or devices.
Fd open_regular(const std::filesystem::path& p, struct ::stat& st) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is checked after opening, so swapping the
  // path in between cannot slip in another kind of file.
  Fd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

// Reads until end of file or `max_len` bytes; false on an error.
bool read_all(int fd, std::string& out, std::uint64_t max_len, std::size_t hint) {
  out.clear();
  if (hint) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hint, max_len)));
  char buf[65536];
  while (out.size() < max_len) {
    // Asking for no more than what is left keeps the result within max_len: with 70,000, a full
    // first read of 65,536 leaves at most 4,464 for the next.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, max_len - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<FileMeta> stat(const std::filesystem::path& p) {
  struct ::stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return meta_of(st);
}

std::optional<std::string> read_whole(const std::filesystem::path& p, std::uint64_t cap) {
  struct ::stat st {};
  Fd fd(open_regular(p, st));
  if (fd.get() < 0) return std::nullopt;
  // Refuses a file already too large without reading it; the check after the read covers growth
  // since then.
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::nullopt;
  std::string out;
  // One byte more than the cap tells a file that grew past it.
  const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  // At the largest cap the limit stays equal to it, because adding one would wrap to 0 and read
  // nothing.
  if (!read_all(fd.get(), out, limit, static_cast<std::size_t>(st.st_size))) return std::nullopt;
  if (out.size() > cap) return std::nullopt;
  return out;
}

std::optional<std::string> read_range(const std::filesystem::path& p, std::uint64_t offset,
                                      std::uint64_t max_len) {
  struct ::stat st {};
  Fd fd(open_regular(p, st));
  if (fd.get() < 0) return std::nullopt;
  // Seeking past the end of a regular file succeeds, and the read then yields an empty string
  // rather than nothing.
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string out;
  // The comparison guards the unsigned subtraction, which would wrap to a huge reservation for an
  // offset past the end.
  if (!read_all(fd.get(), out, max_len, size > offset ? static_cast<std::size_t>(size - offset) : 0))
    return std::nullopt;
  return out;
}

std::optional<std::string> read_first_line(const std::filesystem::path& p) {
  struct ::stat st {};
  Fd fd(open_regular(p, st));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // End of file before any line feed: what was gathered is the answer, an empty string for an
    // empty file.
    if (n == 0) return out;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const std::size_t nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      out.append(chunk.substr(0, nl + 1));
      return out;
    }
    out.append(chunk);
  }
}

bool for_each_line(const std::filesystem::path& p, const std::function<void(std::string_view)>& fn) {
  struct ::stat st {};
  Fd fd(open_regular(p, st));
  if (fd.get() < 0) return false;
  std::string decoded;
  // A carriage return is dropped only before a line feed, so an unterminated last line keeps its
  // own. The view given to fn points into a reused buffer and is valid only during the call.
  auto give = [&](std::string_view line, bool terminated) {
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (ombrel_config_common::is_utf8(line)) {
      fn(line);
    } else {
      decoded = ombrel_config_common::lossy_utf8(line);
      fn(decoded);
    }
  };
  std::vector<char> buf(256 * 1024);
  std::string carry;  // the start of a line that continues in the next piece
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = chunk.find('\n')) != std::string_view::npos) {
      // A line that lies wholly in one piece is passed on without copying. Otherwise it is joined
      // first: "ab" ending one read and "c" with a line feed starting the next give "abc".
      // Decoding after the join keeps a character split between reads whole.
      if (carry.empty()) {
        give(chunk.substr(0, nl), true);
      } else {
        carry.append(chunk.substr(0, nl));
        give(carry, true);
        carry.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    carry.append(chunk);
  }
  // A file that ends in a line feed leaves carry empty, so no extra empty line is given.
  if (!carry.empty()) give(carry, false);
  return true;
}

}  // namespace ombrel_claude_state::files
