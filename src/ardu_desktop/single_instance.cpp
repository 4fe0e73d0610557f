/*
 * Lets a second start reach the running instance over a Unix socket and wait for its answer. Both
 * ends derive the path with hand_over_socket, so they must see the same root and, for the fallback
 * path, the same XDG_RUNTIME_DIR. The listening side accepts in one coroutine and serves each
 * accepted peer in another, and each side checks the other's user id. The exchange is fixed:
 * "show" and a newline one way, "ok" and a newline back once on_show has returned.
 */
#include "ardu_desktop/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "common/crypto.hpp"
#include "common/posix.hpp"

namespace ombrel_ardu_desktop::desktop {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

constexpr std::string_view kShow = "show\n";
constexpr std::size_t kSunPathSize = sizeof(sockaddr_un{}.sun_path);

bool same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::geteuid();
}

// The accept loop and each serve coroutine hold a shared_ptr to this object, so dropping the
// caller's pointer does not stop the listening; close does. The object must already be owned by a
// shared_ptr when start runs.
class Listener final : public HandOverListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::any_io_executor executor, std::filesystem::path path, std::function<void()> on_show)
      : acceptor_(executor), path_(std::move(path)), on_show_(std::move(on_show)) {}

  std::error_code open() {
    boost::system::error_code ec;
    acceptor_.open(Local(), ec);
    if (ec) return ec;
    struct stat st{};
    // We hold the data lock, so a socket file here is a leftover.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
    // bind creates the socket file and fails when something is already at the path. Only a socket
    // is removed above, so any other kind of file stays and makes this fail.
    acceptor_.bind(Local::endpoint(path_.string()), ec);
    if (ec) return ec;
    ::chmod(path_.c_str(), 0600);
    // Comes after the chmod, because peers can connect from here on and not before.
    acceptor_.listen(8, ec);
    return ec;
  }

  void start() {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
  }

  void close() override {
    // A repeated call must not reach the unlink: by then the path may belong to a later instance.
    if (!acceptor_.is_open()) return;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    ::unlink(path_.c_str());
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self) {
    for (;;) {
      auto [ec, peer] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      // The is_open test covers an accept that had already succeeded when close ran and so carries
      // no abort code.
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
      if (ec) {
        // Out of descriptors or similar: wait a little rather than spin.
        asio::steady_timer pause(self->acceptor_.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (!same_user(peer.native_handle())) {
        spdlog::warn("hand-over socket: refused a peer of another user");
        continue;
      }
      // Runs in its own coroutine, so a peer that is slow to send does not hold up the next
      // accept.
      asio::co_spawn(self->acceptor_.get_executor(), serve(self, std::move(peer)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Listener> self, Local::socket peer) {
    std::array<char, kShow.size()> message{};
    auto [ec, n] = co_await asio::async_read(peer, asio::buffer(message),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec || std::string_view(message.data(), n) != kShow) co_return;
    self->on_show_();
    co_await asio::async_write(peer, asio::buffer(std::string_view("ok\n")),
                               asio::as_tuple(asio::use_awaitable));
  }

  Local::acceptor acceptor_;
  std::filesystem::path path_;
  std::function<void()> on_show_;
};

}  // namespace

std::optional<std::filesystem::path> hand_over_socket(const std::filesystem::path& root) {
  std::filesystem::path beside_lock = root / "locks" / "app.sock";
  // Strictly smaller, to leave room for the terminating zero: sun_path has 108 bytes on Linux, so
  // a path of 107 fits and one of 108 goes to the fallback.
  if (beside_lock.native().size() < kSunPathSize) return beside_lock;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  // The file name has 7 + 16 + 5 = 28 bytes however long the root is; under /run/user/1000 the
  // whole path has 14 + 1 + 28 = 43.
  std::filesystem::path short_path = std::filesystem::path(runtime) /
      ("ombrel-" + ombrel_config_common::sha256_hex(root.native()).substr(0, 16) + ".sock");
  if (short_path.native().size() >= kSunPathSize) return std::nullopt;
  return short_path;
}

std::expected<std::shared_ptr<HandOverListener>, std::error_code> HandOverListener::listen(
    asio::any_io_executor executor, const std::filesystem::path& root, std::function<void()> on_show) {
  auto path = hand_over_socket(root);
  if (!path) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  auto listener = std::make_shared<Listener>(std::move(executor), *path, std::move(on_show));
  if (auto ec = listener->open()) return std::unexpected(ec);
  listener->start();
  return listener;
}

bool hand_over(const std::filesystem::path& root) {
  auto path = hand_over_socket(root);
  if (!path) return false;
  ombrel_config_common::posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // A running instance answers at once; a wedged one must not hold this start.
  timeval limit{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path->native().copy(address.sun_path, kSunPathSize - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  if (!same_user(fd.get())) return false;
  // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
  // process.
  if (::send(fd.get(), kShow.data(), kShow.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kShow.size())) {
    return false;
  }
  char answer[3];
  // MSG_WAITALL waits for all three bytes; a close or the two-second timeout gives fewer, or -1,
  // and the result is then false.
  return ::recv(fd.get(), answer, sizeof answer, MSG_WAITALL) == sizeof answer;
}

}  // namespace ombrel_ardu_desktop::desktop
