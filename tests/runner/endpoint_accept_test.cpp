// The endpoint's accept loop on a real Unix socket: a peer of this user is
// handed on with its process id, a peer of another user is closed unserved
// with a warning, and an accept failure ends the loop for good.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "runner/endpoint/accept.hpp"
#include "skip_or_fail.hpp"
#include "support.hpp"

namespace ombrel_runner::endpoint {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket served by the loop on a context of its own; every connection
// handed on is counted and its peer pid kept.
struct Served {
  test::TempDir dir;
  fs::path path = dir / "endpoint.sock";
  asio::io_context io;
  std::atomic<int> served{0};
  std::promise<std::optional<pid_t>> first_pid;
  std::future<void> loop;
  std::thread thread;

  explicit Served(AcceptNext accept_next = {}) {
    LocalAcceptor acceptor(io, LocalAcceptor::endpoint_type(path.string()));
    ServeConnection serve = [this](LocalSocket socket, std::optional<pid_t> pid,
                                   Dispatch) -> asio::awaitable<void> {
      if (served.fetch_add(1) == 0) first_pid.set_value(pid);
      const char hello[] = "hi\n";
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(hello, 3), ec);
      co_return;
    };
    loop = asio::co_spawn(io, accept_loop(std::move(acceptor), Dispatch{}, std::move(serve), std::move(accept_next)),
                          asio::use_future);
  }
  void start() {
    thread = std::thread([this] { io.run(); });
  }
  ~Served() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool on_path(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(EndpointAccept, APeerOfThisUserIsHandedOnWithItsProcessId) {
  Served s;
  s.start();
  const int fd = connect_to(s.path);
  ASSERT_GE(fd, 0);
  auto pid = s.first_pid.get_future();
  ASSERT_EQ(pid.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pid.get(), ::getpid());
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
  ::close(fd);
}

TEST(EndpointAccept, APeerOfAnotherUserIsClosedUnserved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  OMBREL_REQUIRE_REFERENCE(on_path("runuser") && on_path("socat"), "runuser and socat are not installed");
  ombrel_test::LogCapture log;
  const uid_t nobody = 65534;
  std::string got;
  {
    Served s;
    fs::permissions(s.dir.path(), fs::perms::all);
    fs::permissions(s.path, fs::perms::all);
    s.start();
    const fs::path out = s.dir / "socat.out";
    const std::string command = "runuser -u nobody -- socat -T 5 - UNIX-CONNECT:" + s.path.string() +
                                " </dev/null >" + out.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    got = test::read_file(out);
    // A connection of this user afterwards is still served: the loop went on.
    const int fd = connect_to(s.path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(s.first_pid.get_future().wait_for(10s), std::future_status::ready);
    ::close(fd);
    EXPECT_EQ(s.served.load(), 1);
  }
  EXPECT_EQ(got, "");  // the other user got no byte
  int warnings = 0;
  for (const auto& line : log.lines()) {
    if (line.find("WARN ombrel_runner::endpoint: endpoint: a connection from another user, closed uid=" +
                  std::to_string(nobody)) != std::string::npos)
      ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

// The listener's own accept for the first connection; for the next, an
// accept that fails with "too many open files" once that connection waits,
// as a real accept does when no descriptor is left for it.
TEST(EndpointAccept, AnAcceptFailureEndsTheLoopForGood) {
  std::atomic<int> accepts{0};
  AcceptNext fail_second =
      [&accepts](LocalAcceptor& listener) -> asio::awaitable<std::tuple<boost::system::error_code, LocalSocket>> {
    if (accepts.fetch_add(1) == 0) co_return co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    co_await listener.async_wait(LocalAcceptor::wait_read, asio::use_awaitable);
    co_return std::tuple{boost::system::error_code(EMFILE, boost::system::system_category()),
                         LocalSocket(listener.get_executor())};
  };
  Served s(std::move(fail_second));
  s.start();
  const int first = connect_to(s.path);
  ASSERT_GE(first, 0);
  ASSERT_EQ(s.first_pid.get_future().wait_for(10s), std::future_status::ready);
  char buf[8] = {};
  EXPECT_EQ(::read(first, buf, sizeof buf), 3);
  ::close(first);

  const int waiting = connect_to(s.path);
  ASSERT_GE(waiting, 0);
  ASSERT_EQ(s.loop.wait_for(10s), std::future_status::ready);
  s.loop.get();  // ended, not failed
  EXPECT_EQ(accepts.load(), 2);  // no accept after the failure
  EXPECT_EQ(connect_to(s.path), -1);  // the listener is gone
  // The connection that waited is dropped unserved.
  pollfd p{waiting, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  char c;
  EXPECT_LE(::read(waiting, &c, 1), 0);
  ::close(waiting);
  EXPECT_EQ(s.served.load(), 1);
}

}  // namespace
}  // namespace ombrel_runner::endpoint
