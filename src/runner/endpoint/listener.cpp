/*
 * Opens the runner's local endpoint on a Unix socket and clears away sockets left by runners that
 * are gone. Listener::open builds a file name from its pid and a random part, turns the possible
 * folders into an ordered list of paths, sweeps those folders, then binds at the first path that
 * works. The pid in the name ties the halves together: the sweep parses it back out to decide
 * whether the owner still runs. serve gives the acceptor away to the accept loop, so it comes
 * after open.
 */
#include "runner/endpoint/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "connector/address.hpp"
#include "connector/procs.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::endpoint {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "ombrel-endpoint-";
constexpr std::size_t kSocketPathMax = 104;  // a path must be shorter

// The 16 digits come from the random end of a version 7 UUID; its leading digits are a timestamp
// and would be nearly equal for runners started together.
std::string socket_file_name(pid_t pid) {
  const std::string hex = ombrel_config_common::Uuid::v7().simple();
  return std::string(kPrefix) + std::to_string(pid) + "-" + hex.substr(hex.size() - 16) + ".sock";
}

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The pid an endpoint socket's name carries, or none when the name is not one.
std::optional<std::uint32_t> stale_name_pid(std::string_view name) {
  if (!ombrel_config_common::is_utf8(name)) return std::nullopt;
  // The prefix has 16 characters and the suffix 5, so a name needs at least 21 for the length
  // subtraction below not to wrap.
  if (name.size() <= 20 || !name.starts_with(kPrefix) || !name.ends_with(".sock")) return std::nullopt;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 5);
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view pid_part = middle.substr(0, dash);
  const std::string_view id_part = middle.substr(dash + 1);
  if (id_part.empty() || !is_hex(id_part)) return std::nullopt;
  if (pid_part.starts_with('+')) pid_part.remove_prefix(1);
  if (pid_part.empty()) return std::nullopt;
  std::uint32_t pid = 0;
  // from_chars reports a number above 4294967295 as out of range, and the end check turns away
  // trailing characters, so 12x before the dash gives none.
  auto [end, ec] = std::from_chars(pid_part.data(), pid_part.data() + pid_part.size(), pid);
  if (ec != std::errc() || end != pid_part.data() + pid_part.size()) return std::nullopt;
  return pid;
}

// Binds a private listening socket at `path`; the errno on failure.
std::expected<int, std::error_code> bind_private(const std::string& path) {
  auto fail = [](int fd) {
    // Saved before close, which may set errno itself.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(std::error_code(err, std::generic_category()));
  };
  sockaddr_un addr{};
  // A path that fills sun_path would leave no room for its ending zero byte, and one with a zero
  // byte inside would bind at a shorter path.
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    errno = ENAMETOOLONG;
    return fail(-1);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1);
  // Linux gives the socket file the descriptor's mode less the umask.
  if (::fchmod(fd, 0600) != 0) return fail(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(fd);
  if (::listen(fd, SOMAXCONN) != 0) return fail(fd);
  return fd;
}

}  // namespace

std::vector<fs::path> socket_candidates(const std::optional<fs::path>& folder, const fs::path& temp,
                                        const std::string& file_name) {
  std::vector<fs::path> kept;
  std::vector<fs::path> folders;
  if (folder) folders.push_back(*folder);
  folders.push_back(temp);
  folders.emplace_back("/tmp");
  for (const auto& f : folders) {
    if (f.empty()) continue;
    const fs::path path = f / file_name;
    const std::string text = path.string();
    if (!ombrel_config_common::is_utf8(text) || text.size() >= kSocketPathMax) continue;
    if (!ombrel_connector::address::is_local_socket(text)) continue;
    // With /tmp as the temporary folder the last two places are one path, which is kept once.
    bool seen = false;
    for (const auto& k : kept) seen = seen || k == path;
    if (!seen) kept.push_back(path);
  }
  return kept;
}

void sweep_stale_sockets(const fs::path& folder, pid_t own_pid) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    const auto pid = stale_name_pid(name);
    if (!pid || *pid == static_cast<std::uint32_t>(own_pid)) continue;
    // A pid above INT32_MAX would turn negative in the cast, so it counts as gone without being
    // looked up. A pid that another process now uses counts as alive, and its socket stays.
    if (*pid <= static_cast<std::uint32_t>(INT32_MAX) && ombrel_connector::procs::alive(static_cast<std::int32_t>(*pid)))
      continue;
    std::error_code type_ec;
    // The status of the entry itself: a symbolic link with a matching name stays even when it
    // points at a socket.
    const auto status = it->symlink_status(type_ec);
    if (type_ec || status.type() != fs::file_type::socket) continue;
    log::debug(kEndpointTarget, "endpoint: removing the socket of a runner that is gone",
               {{"path", it->path().string()}, {"pid", *pid}});
    ::unlink(it->path().c_str());
  }
}

std::expected<std::shared_ptr<Listener>, std::string> Listener::open(const boost::asio::any_io_executor& ex,
                                                                     const std::optional<fs::path>& folder) {
  const pid_t pid = ::getpid();
  const std::string name = socket_file_name(pid);
  if (folder) {
    std::error_code ec;
    fs::create_directories(*folder, ec);
    // A given folder that cannot be made fails the whole call, with no attempt at the temporary
    // folder or /tmp.
    if (ec) return std::unexpected(ec.message());
  }
  std::error_code temp_ec;
  const fs::path temp = fs::temp_directory_path(temp_ec);
  const auto kept = socket_candidates(folder, temp_ec ? fs::path() : temp, name);
  if (kept.empty()) return std::unexpected("no folder holds a socket address for `" + name + "`");

  std::vector<fs::path> swept;
  for (const auto& path : kept) {
    const fs::path dir = path.parent_path();
    bool done = false;
    for (const auto& s : swept) done = done || s == dir;
    if (done) continue;
    swept.push_back(dir);
    sweep_stale_sockets(dir, pid);
  }

  std::string last_error;
  for (const auto& path : kept) {
    const std::string text = path.string();
    // A plain unlink: whatever lies here goes only when it is not a folder.
    ::unlink(text.c_str());
    auto fd = bind_private(text);
    if (!fd) {
      last_error = fd.error().message();
      log::warn(kEndpointTarget, "endpoint: no socket here, trying the next place",
                {{"path", text}, {"error", last_error}});
      continue;
    }
    LocalAcceptor acceptor(ex);
    boost::system::error_code assign_ec;
    // After a successful assign the acceptor owns the descriptor; when assign fails it must still
    // be closed by hand.
    acceptor.assign(boost::asio::local::stream_protocol(), *fd, assign_ec);
    if (assign_ec) {
      ::close(*fd);
      last_error = assign_ec.message();
      log::warn(kEndpointTarget, "endpoint: no socket here, trying the next place",
                {{"path", text}, {"error", last_error}});
      continue;
    }
    if (path != kept.front())
      log::warn(kEndpointTarget, "endpoint: the socket is not in the folder it was meant to be in",
                {{"wanted", kept.front().string()}, {"used", text}});
    int rc;
    do {
      rc = ::chmod(text.c_str(), 0600);
    } while (rc != 0 && errno == EINTR);
    // Unlike a failed bind, a failed chmod ends the call instead of trying the next place.
    if (rc != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    return std::make_shared<Listener>(std::move(acceptor), text);
  }
  // kept is not empty and each turn of the loop either returns or sets last_error, so this is the
  // failure of the last place tried.
  return std::unexpected(last_error);
}

void Listener::serve(Dispatch dispatch, ServeConnection serve_one) {
  spawn_accept_loop(acceptor_.get_executor(), std::move(acceptor_), std::move(dispatch), std::move(serve_one));
}

}  // namespace ombrel_runner::endpoint
