/*
 * Works out folders from the environment and the user database, and compares paths as lists of
 * components. ombrel_dir takes its base from OMBREL_HOME or home_dir, then runs guard_test_home
 * and sudo_refusal before it creates anything, so a refused root leaves no folder behind.
 * endpoints_dir passes the same guard but creates nothing. redirect_home changes the variable that
 * later calls read and keeps the earlier value in a record behind a mutex, which covers the record
 * and not the environment itself.
 */
#include "common/paths.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/logging.hpp"
#include "common/posix.hpp"
#include "common/text.hpp"

namespace ombrel_config_common::paths {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ombrel_config_common::paths";

// The variable's bytes when it is set and not empty.
std::optional<std::string> env_nonempty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Refuses a state root that a command under sudo would fill with root's
// files inside another account's folder: the nearest existing folder on the
// way up from the state root decides.
std::optional<Error> sudo_refusal(const fs::path& root) {
  // Only a root process leaves root's files behind, and SUDO_UID tells a command under sudo from a
  // plain root login, which is let through.
  if (geteuid() != 0) return std::nullopt;
  const char* sudo_uid = std::getenv("SUDO_UID");
  if (sudo_uid == nullptr || !is_utf8(sudo_uid)) return std::nullopt;
  const auto uid = trim(sudo_uid);
  if (uid.empty() || uid == "0") return std::nullopt;
  // With /home/a present but /home/a/.ombrel missing, the first lstat fails and the owner of
  // /home/a decides. A link is judged by its own owner, not its target's.
  for (fs::path p = root; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      if (st.st_uid == 0) return std::nullopt;
      return Error{fmt::format("{} belongs to another account, and a command under sudo writes "
                               "nothing there: what it wrote would be root's, and that account "
                               "could not use its folder any more (#490). Run this as that "
                               "account.",
                               root.native()),
                   std::make_error_code(std::errc::permission_denied)};
    }
    // The parent of "/" is "/" again, so the test for an empty path alone would never end the
    // walk.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

[[noreturn]] void guard_breach(const std::string& message) {
  const std::string line = "OMBREL_TEST_GUARD: " + message + "\n";
  // Straight to the descriptor: nothing buffered may be lost or reordered.
  posix::write_all(STDERR_FILENO, line);
  // Ends at once, without exit handlers or static destructors, so no cleanup code runs on after
  // the breach.
  std::_Exit(kGuardExitStatus);
}

// A static inside a function is built on first use, so the lock works even when called while other
// globals are still being set up.
std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}

// Hold record_mutex() while using the reference. The outer optional stays empty until the first
// redirect.
EarlierHome& record() {
  static EarlierHome value;
  return value;
}

// Components without empty names and without "." (a leading "." stays), so
// "/a/b/", "/a//b" and "/a/./b" compare equal.
std::vector<std::string> plain_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const auto& s = c.native();
    // A ".." is kept here, unlike in lexical_components, so "/a/../b" and "/b" count as different.
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = env_nonempty("HOME")) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit. The size is only a start: the loop below
  // doubles it for as long as the record does not fit.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // A user without a record is no error for getpwuid_r: it returns 0 and leaves `found` null.
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  // pw_dir points into `buf`, so the path must take its copy before the buffer goes.
  return fs::path(found->pw_dir);
}

std::expected<fs::path, Error> ombrel_dir() {
  fs::path base;
  if (auto value = env_nonempty("OMBREL_HOME")) {
    // A relative value is still used after the warning; env_nonempty has ruled out an empty
    // string, so the first character exists.
    if ((*value)[0] != '/') {
      logging::event(logging::Level::warn, kTarget,
                     "OMBREL_HOME is a RELATIVE path — the config dir resolves against the "
                     "current working directory, not an absolute home; use an absolute path "
                     "for a service",
                     {{"path", *value}});
    }
    base = fs::path(std::move(*value));
  } else if (auto home = home_dir()) {
    base = std::move(*home);
  } else {
    return std::unexpected(Error{"cannot determine the home directory",
                                 std::make_error_code(std::errc::no_such_file_or_directory)});
  }
  guard_test_home(base);
  const fs::path root = base / ".ombrel";
  if (auto refusal = sudo_refusal(root)) return std::unexpected(std::move(*refusal));

  std::error_code ec;
  fs::create_directories(root, ec);
  // The second !ec keeps an error from is_directory itself from being replaced by not_a_directory.
  if (!ec && !fs::is_directory(root, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return std::unexpected(Error{fmt::format("cannot create {}: {}", root.native(), ec.message()), ec});
  }
  // create_directories leaves the mode to the umask, and the root may have existed before, so the
  // mode is set afterwards on every call.
  while (::chmod(root.c_str(), 0700) != 0 && errno == EINTR) {
  }
  return root;
}

std::optional<fs::path> endpoints_dir() {
  std::optional<fs::path> dir;
  if (auto value = env_nonempty("OMBREL_ENDPOINTS")) {
    dir = fs::path(std::move(*value));
  } else if (auto home = home_dir()) {
    dir = *home / ".ombrel" / "endpoints";
  } else {
    return std::nullopt;
  }
  // The chosen folder itself is checked, since OMBREL_ENDPOINTS may point anywhere, whatever the
  // home is.
  guard_test_home(*dir);
  return dir;
}

void redirect_home(const fs::path& folder) {
  const auto& bytes = folder.native();
  // A blank folder leaves the variable and the record as they were.
  if (bytes.empty() || trim(lossy_utf8(bytes)).empty()) return;
  // The environment cannot hold a NUL byte; such a folder cannot name anything.
  if (bytes.find('\0') != std::string::npos) return;

  std::optional<std::string> earlier;
  if (const char* raw = std::getenv("OMBREL_HOME")) earlier = std::string(raw);
  // With "/srv/a/" set before and "/srv/a" as the folder, both give the same components, so the
  // variable is recorded as if it had been unset.
  if (earlier && (*earlier == bytes || plain_components(*earlier) == plain_components(folder))) {
    earlier.reset();
  }
  {
    std::lock_guard lock(record_mutex());
    // Assigning an empty `earlier` still fills the outer optional, so "was unset" differs from "no
    // redirect yet". Later redirects change the variable but not this record.
    if (!record()) record() = std::move(earlier);
  }
  ::setenv("OMBREL_HOME", bytes.c_str(), 1);
}

EarlierHome home_before_redirect() {
  std::lock_guard lock(record_mutex());
  return record();
}

void guard_test_home(const fs::path& path) {
  const char* guard = std::getenv("OMBREL_TEST_GUARD");
  if (guard == nullptr || std::string_view(guard) != "1") return;
  fs::path tmp = "/tmp";
  if (auto value = env_nonempty("TMPDIR")) tmp = *value;
  // This comes first because the test below would prove nothing otherwise: with TMPDIR=/home and
  // HOME=/home/a, the real /home/a/.ombrel would pass as temporary.
  if (auto home = home_dir(); home && is_under(*home, tmp)) {
    guard_breach(fmt::format("the temp dir {} contains your home {}, so no test home would be "
                             "apart from it — set TMP/TEMP (TMPDIR on unix) to a real temp dir",
                             tmp.native(), home->native()));
  }
  // A path that climbs above its start has no components to compare, so it too counts as a breach.
  if (!is_under(path, tmp)) {
    guard_breach(fmt::format("a test reached {} — give it its own home in a tempdir", path.native()));
  }
}

std::optional<std::vector<std::string>> lexical_components(const fs::path& path) {
  std::vector<std::string> out;
  const bool absolute = path.has_root_directory();
  for (const auto& c : path) {
    const auto& s = c.native();
    if (s.empty() || s == ".") continue;
    if (s == "/") {
      out.emplace_back("/");
    } else if (s == "..") {
      // The root entry of an absolute path must not be popped. "/a/../.." is back to one entry at
      // the second "..", so it gives none; "a/.." is fine and gives an empty list.
      if (out.size() <= (absolute ? 1u : 0u)) return std::nullopt;
      out.pop_back();
    } else {
      out.push_back(lossy_utf8(s));
    }
  }
  return out;
}

bool is_under(const fs::path& path, const fs::path& base) {
  const auto p = lexical_components(path);
  const auto b = lexical_components(base);
  // An empty base, such as ".", holds nothing rather than everything. The size test also keeps
  // std::equal from reading past the end of `p`.
  if (!p || !b || b->empty() || b->size() > p->size()) return false;
  // Whole components are compared, so "/tmpfoo" is not under "/tmp". A relative path never matches
  // an absolute base, as it lacks the "/" entry.
  return std::equal(b->begin(), b->end(), p->begin());
}

}  // namespace ombrel_config_common::paths
