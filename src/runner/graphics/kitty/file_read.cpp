/*
 * Takes a file name from a graphics command to its bytes or to a refusal. read_picture_file waits
 * for a permit and runs read_file on the pool, which resolves the links, judges the place, opens
 * the file and reads the wanted range. That order matters, because readable_place compares path
 * text and is right only for a path that resolve_links has cleared of links. A refusal or failure
 * comes back as an outcome with `read` false, and only an exceeded allowance is told apart.
 */
#include "runner/graphics/kitty/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "common/crypto.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "runner/diag.hpp"

namespace ombrel_runner::kitty {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Links that point at each other would be followed forever without a limit; the 32nd replacement
// gives up.
constexpr int kMostReplacements = 31;

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The views point into the caller's text,
// which must stay unchanged while they are used.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Both sides are made canonical, so a temporary folder reached through a link still matches. Only
// the folder itself counts, not one below it.
bool is_temporary_folder(const fs::path& parent) {
  auto folder = canonical_or_none(parent);
  if (!folder) return false;
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  const std::array<fs::path, 3> candidates{ec ? fs::path() : tmp, fs::path("/tmp"), fs::path("/dev/shm")};
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    if (auto cc = canonical_or_none(c); cc && *cc == *folder) return true;
  }
  return false;
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Walks the path from the front; at the first link it writes the target into the text and starts
// over, since the target may hold links itself. With /a/b a link to "../x", "/a/b/c" becomes
// "/a/../x/c" and is walked again.
std::optional<std::string> resolve_links(std::string_view input) {
  if (input.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path(input);
  int replacements = 0;
restart:
  {
    const bool absolute = !path.empty() && path.front() == '/';
    const auto comps = components(path);
    std::string prefix = absolute ? "/" : "";
    for (std::size_t i = 0; i < comps.size(); ++i) {
      const std::string parent = prefix;
      if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
      prefix.append(comps[i]);
      struct stat st{};
      if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
      if (!S_ISLNK(st.st_mode)) continue;

      if (++replacements > kMostReplacements) return std::nullopt;
      // One byte more than the reported length, so that a result filling the buffer means it may
      // be cut short and is read again at twice the size. A link that reports length 0 starts with
      // 257 bytes.
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      for (;;) {
        const ssize_t n = ::readlink(prefix.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      std::string next;
      if (!target.empty() && target.front() == '/') {
        next = target;
      } else {
        // A relative target counts from the folder that holds the link.
        next = parent.empty() ? target : (parent.back() == '/' ? parent + target : parent + "/" + target);
      }
      for (std::size_t j = i + 1; j < comps.size(); ++j) {
        if (next.empty() || next.back() != '/') next.push_back('/');
        next.append(comps[j]);
      }
      // comps points into path, so path is replaced only after the remaining pieces were copied
      // into next.
      path = std::move(next);
      goto restart;
    }
    return absolute || !prefix.empty() ? prefix : path;
  }
}

std::optional<OpenFile> open_regular(const std::string& path) {
  struct stat st{};
  // Looks before opening, because opening a device or a FIFO can itself have an effect or wait.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  // Takes ownership before the second check, so its early return closes the descriptor.
  OpenFile file(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

bool readable_place(const std::string& resolved) {
  namespace paths = ombrel_config_common::paths;
  // Removing ".." as text is right only because no link is left on the path.
  const fs::path clean = fs::path(resolved).lexically_normal();
  if (!clean.is_absolute()) return false;
  const bool dev_shm = paths::is_under(clean, "/dev/shm");
  for (const char* system : {"/proc", "/sys", "/dev"}) {
    if (paths::is_under(clean, system) && !(dev_shm && std::string_view(system) == "/dev")) return false;
  }
  std::vector<fs::path> private_roots;
  if (auto root = paths::ombrel_dir()) private_roots.push_back(*root);
  if (auto dump = diag::RAW_DUMP.dir()) private_roots.push_back(*dump);
  for (const auto& root : private_roots) {
    // The path under test has no links, so the root is compared in its canonical form too; a root
    // that cannot be resolved is compared as written.
    const auto canon = canonical_or_none(root).value_or(root.lexically_normal());
    if (paths::is_under(clean, canon)) return false;
  }
  return true;
}

ReadOutcome read_file(const std::string& path, char letter, std::uint64_t offset, std::optional<std::uint64_t> size,
                      std::uint64_t max, std::optional<std::uint64_t> allowance) {
  ReadOutcome outcome;
  auto resolved = resolve_links(path);
  if (!resolved || !readable_place(*resolved)) return outcome;
  auto file = open_regular(*resolved);
  if (!file) return outcome;

  struct stat st{};
  if (::fstat(file->fd(), &st) != 0) return outcome;
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  // The range is cut to the file: with 100 bytes, offset 40 and size 80, start is 40 and n is 60.
  // An offset past the end gives n = 0, not a failure.
  const std::uint64_t start = std::min(offset, file_size);
  const std::uint64_t available = file_size - start;
  const std::uint64_t n = size ? std::min(*size, available) : available;
  if (n > max) return outcome;

  if (allowance) {
    // The range is read whole or not at all; it is never shortened to fit the allowance.
    if (n > *allowance) {
      outcome.over_budget = true;
      return outcome;
    }
    outcome.bytes.resize(n);
    std::uint64_t got = 0;
    // pread may give fewer bytes than asked, so it goes on until n bytes are there or the file
    // ends.
    while (got < n) {
      const ssize_t r = ::pread(file->fd(), outcome.bytes.data() + got, n - got, static_cast<off_t>(start + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return ReadOutcome{};
      }
      if (r == 0) break;  // the file became shorter
      got += static_cast<std::uint64_t>(r);
    }
    outcome.bytes.resize(got);
  }

  const fs::path resolved_path(*resolved);
  // A t=t file is deleted only if its name carries the protocol's marker and it lies directly in a
  // temporary folder; otherwise it stays, and the read still counts.
  if (letter == 't') {
    const std::string name = resolved_path.filename().string();
    if (ombrel_config_common::is_utf8(name) && name.find("tty-graphics-protocol") != std::string::npos &&
        is_temporary_folder(resolved_path.parent_path())) {
      ::unlink(resolved->c_str());
    }
  } else if (letter == 'f' && allowance && n == file_size) {
    // Here n equals the file size, so the hash is not taken over a range chosen by offset or size.
    outcome.note = SourceNote{ombrel_config_common::sha256(outcome.bytes), *resolved};
  }
  outcome.read = true;
  return outcome;
}

ombrel_config_common::async::Semaphore& reads() {
  // Not destroyed at exit, as a late read may still hand its permit back.
  static auto* semaphore = new ombrel_config_common::async::Semaphore(2);
  return *semaphore;
}

ombrel_config_common::async::BlockingPool& picture_pool() {
  // Two reads or checks (the READS permits, kept by a read that outlived its
  // deadline) and at most two openers (one open at a time, one more still
  // polling after its caller gave up) never wait for a thread.
  static auto* pool = new ombrel_config_common::async::BlockingPool(4);
  return *pool;
}

asio::awaitable<ReadOutcome> read_picture_file(const FileRead& request, std::optional<std::uint64_t> allowance,
                                               std::uint64_t max, Instant deadline) {
  if (Clock::now() >= deadline) co_return ReadOutcome{};
  auto permit = co_await reads().acquire_until(deadline);
  if (!permit) co_return ReadOutcome{};

  // The permit goes with the job rather than the waiting caller, so a read that outlives its
  // deadline still counts toward the two. The request's values are copied because the job may
  // outlive the request.
  auto job = [permit = std::move(*permit), path = request.path, letter = request.letter,
              offset = request.command.offset, size = request.command.size, max, allowance]() mutable {
    // As a local, the permit is given back when the read returns, not when the job object goes
    // away.
    auto held = std::move(permit);
    return read_file(path, letter, offset, size, max, allowance);
  };
  auto outcome = co_await run_until(std::move(job), deadline);
  co_return outcome ? std::move(*outcome) : ReadOutcome{};
}

}  // namespace ombrel_runner::kitty
