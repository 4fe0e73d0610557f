/*
 * Checks how a second start hands over to a running instance through a Unix socket. Running opens
 * a listener, drives its event loop on a second thread and counts the show callbacks, while the
 * test thread plays the later start by calling hand_over. The locks folder has to exist before a
 * listener or a bare socket is placed in it. One further test looks at the socket's path alone,
 * with no listener.
 */
#include "ardu_desktop/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace desktop = ombrel_ardu_desktop::desktop;

// The running instance's loop on a thread of its own.
struct Running {
  explicit Running(const std::filesystem::path& root) {
    // Opened before the thread starts, so a hand_over made right after construction already finds
    // a listener.
    auto made = desktop::HandOverListener::listen(io.get_executor(), root, [this] { ++shown; });
    EXPECT_TRUE(made) << made.error().message();
    if (made) listener = *made;
    thread = std::thread([this] { io.run(); });
  }
  ~Running() {
    // Closing is posted so that it happens on the loop's thread. It is queued before the work
    // guard goes, so run() cannot return without having executed it.
    asio::post(io, [this] {
      if (listener) listener->close();
    });
    work.reset();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<desktop::HandOverListener> listener;
  std::atomic<int> shown{0};
  std::thread thread;
};

TEST(SingleInstance, ASecondStartMakesTheFirstShowItself) {
  ombrel_test::TempDir root;
  std::filesystem::create_directories(root / "locks");
  {
    Running first(root.path());
    EXPECT_TRUE(desktop::hand_over(root.path()));
    EXPECT_TRUE(desktop::hand_over(root.path()));
    // Read without waiting: hand_over has to return no earlier than the callback it triggers.
    EXPECT_EQ(first.shown.load(), 2);
    struct stat st{};
    ASSERT_EQ(::lstat((root / "locks" / "app.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Gone with the first instance: nobody to hand over to.
  EXPECT_FALSE(std::filesystem::exists(root / "locks" / "app.sock"));
  EXPECT_FALSE(desktop::hand_over(root.path()));
}

TEST(SingleInstance, ASocketLeftByACrashedInstanceIsReplaced) {
  ombrel_test::TempDir root;
  std::filesystem::create_directories(root / "locks");
  {  // a bound socket file that nobody listens on any more
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zero-filled, because copy() appends no terminator; the limit of size minus one keeps the
    // last byte zero.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (root / "locks" / "app.sock").native().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_FALSE(desktop::hand_over(root.path()));
  Running first(root.path());
  EXPECT_TRUE(desktop::hand_over(root.path()));
}

TEST(SingleInstance, ARootTooDeepForASocketAddressUsesTheRuntimeFolder) {
  ombrel_test::TempDir temp;
  // 120 characters exceed what sun_path holds (108 bytes on Linux).
  const std::filesystem::path deep = temp / std::string(120, 'd');
  ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  auto path = desktop::hand_over_socket(deep);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), temp.path());
  EXPECT_EQ(path->filename().string().size(), std::string("ombrel-").size() + 16 + std::string(".sock").size());
  EXPECT_EQ(desktop::hand_over_socket(temp.path()), temp / "locks" / "app.sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(desktop::hand_over_socket(deep));
}

}  // namespace
